#pragma once
// Arrow schemas and batches as bytes, so that batches made in one process (the runner) reach the
// Arrow writer helper through a pipe. Our own small format over the C data interface, not Arrow
// IPC: the helper rebuilds each batch as an ArrowArray whose buffers point into the frame it
// read, so a batch is copied once on each side and never converted.
//
// A frame: one kind byte, the payload length as 8 bytes little-endian, the payload.
//   'S' schema  — once, first: the encoded ArrowSchema
//   'B' batch   — one record batch (a struct array) of that schema
//   'E' end     — no more batches; empty payload
//   'X' abort   — the sender gave up; the payload is its reason (UTF-8)
// Inside a payload, integers are 8 bytes little-endian and each buffer starts at a multiple of
// 16 bytes from the payload's start (the reader keeps payloads 64-byte aligned).
//
// Types carried: null, boolean, the integer and floating types, decimal, fixed-size binary,
// utf8 and binary (and their large forms), dates, times, timestamps, durations, intervals,
// lists (and large and fixed-size lists), structs, maps and dictionary-encoded columns. Unions,
// run-end encoded and view types are refused with a text naming the column and its format.
//
// Standard C++ only: the helper compiles this file without the engine.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/arrow_c_data.h"

namespace sorbel::arrow_frames {

enum class FrameKind : char { Schema = 'S', Batch = 'B', End = 'E', Abort = 'X' };

inline constexpr std::size_t kFrameHeaderBytes = 9;

// Appends one whole frame to `out`. The batch must be of the schema. Errors: the text naming
// the column whose type cannot be carried, or whose buffers are missing.
std::expected<void, std::string> append_schema_frame(const ArrowSchema& schema, std::string& out);
std::expected<void, std::string> append_batch_frame(const ArrowSchema& schema, const ArrowArray& batch,
                                                    std::string& out);
void append_end_frame(std::string& out);
void append_abort_frame(std::string_view reason, std::string& out);

// A payload read from a frame, 64-byte aligned; shared so that the batches made from it keep
// it alive until they are released.
struct FramePayload {
  std::shared_ptr<std::byte[]> bytes;
  std::size_t size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.get()), size}; }
};

struct Frame {
  FrameKind kind = FrameKind::End;
  FramePayload payload;
};

// Reads one frame from a blocking descriptor. Errors: end of input before a whole frame, a
// read error, an unknown kind or a payload over `max_payload` bytes.
std::expected<Frame, std::string> read_frame(int fd, std::size_t max_payload);

// Builds the owned structure (release set) the payload describes. Errors: a payload that
// does not read (cut short, counts out of range, buffers beyond its end).
std::expected<void, std::string> decode_schema(const FramePayload& payload, ArrowSchema* out);
std::expected<void, std::string> decode_batch(const ArrowSchema& schema, const FramePayload& payload,
                                              ArrowArray* out);

// A deep copy of a schema, owned by `out` (release set).
void copy_schema(const ArrowSchema& in, ArrowSchema* out);

}  // namespace sorbel::arrow_frames
