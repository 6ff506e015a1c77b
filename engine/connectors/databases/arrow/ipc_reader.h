#pragma once
// Arrow IPC messages read into the Arrow C data interface (engine/base/arrow_c_data.h): the
// Schema and RecordBatch messages that a Flight SQL server streams (a FlightData message carries
// one message's flatbuffer header and its body), the encapsulated schema of a FlightInfo, and
// the encapsulated message sequence of an IPC stream.
//
// The input comes from a server, so nothing in it is trusted: the flatbuffer header is verified
// before it is read, every buffer must lie inside the body, every length, count and offset is
// checked against the bytes present (offsets of strings and lists included, since whoever reads
// the batch follows them), and nesting is bounded. Bad input is an error text, never a crash.
//
// Types read: null, boolean, integers, floating point, decimal (32 to 256 bits), utf8 and binary
// with their large forms, fixed-size binary, date, time, timestamp (with its zone), duration,
// interval, list, large list, fixed-size list, struct and map; a field's custom metadata is kept.
// Refused with a text naming the column: dictionary-encoded columns, unions, run-end encoded and
// view types, big-endian data and compressed bodies.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/arrow_c_data.h"

namespace sorbel::arrow_ipc {

// The schema of a stream: its C form and the column layouts a batch is checked against.
// Move-only; the C schema lives as long as the object.
class IpcSchema {
 public:
  IpcSchema(IpcSchema&&) noexcept;
  IpcSchema& operator=(IpcSchema&&) noexcept;
  ~IpcSchema();

  const ArrowSchema& c_schema() const;
  // True when `other` has the same columns: names, types, nullability and children.
  bool same_columns(const IpcSchema& other) const;

  struct Impl;

 private:
  friend std::expected<IpcSchema, std::string> read_schema_message(std::string_view header);
  friend std::expected<void, std::string> read_record_batch(const IpcSchema& schema, std::string_view header,
                                                            std::shared_ptr<const std::string> body, ArrowArray* out);
  explicit IpcSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class MessageKind { Schema, RecordBatch, DictionaryBatch, Other };

// What a flatbuffer Message header holds. Error: the header does not verify.
std::expected<MessageKind, std::string> message_kind(std::string_view header);

// A Schema message's flatbuffer header (a FlightData's data_header).
std::expected<IpcSchema, std::string> read_schema_message(std::string_view header);

// An encapsulated Schema message (a FlightInfo's schema): an optional 0xFFFFFFFF continuation
// marker, a 4-byte little-endian length, then the flatbuffer.
std::expected<IpcSchema, std::string> read_encapsulated_schema(std::string_view bytes);

// A RecordBatch message of `schema` into `out` (a struct array, one child per column; release
// set). The batch's buffers point into `body`, which the batch keeps alive until released.
std::expected<void, std::string> read_record_batch(const IpcSchema& schema, std::string_view header,
                                                   std::shared_ptr<const std::string> body, ArrowArray* out);

// One message of an IPC stream: views into the stream's bytes.
struct IpcMessage {
  std::string_view header;
  std::string_view body;
};

// The messages of an IPC stream, up to its end marker or the end of the bytes. Each body is as
// long as its header's body length says. Error: a message cut short or a length out of range.
std::expected<std::vector<IpcMessage>, std::string> split_ipc_stream(std::string_view stream);

}  // namespace sorbel::arrow_ipc
