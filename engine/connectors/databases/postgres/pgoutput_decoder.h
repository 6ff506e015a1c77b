#pragma once
// Decodes the binary messages of PostgreSQL's built-in logical replication output plugin
// "pgoutput" (protocol version 1, values in text form), as a slot hands them out one message
// per row. Every read is bounds-checked: a short or malformed message ends decoding with a
// text, never reads past its end.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// The message bytes of a hexadecimal text. Errors: "odd-length hex ({n} chars)", "not hex at
// {offset}" (the offset of the pair's first character).
std::expected<std::string, std::string> pgoutput_hex_bytes(std::string_view hex);

// A big-endian reader over one message.
class PgReader {
 public:
  explicit PgReader(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::uint8_t, std::string> byte();
  std::expected<std::int16_t, std::string> int16();
  std::expected<std::int32_t, std::string> int32();
  std::expected<std::int64_t, std::string> int64();
  // Up to the next zero byte (consumed), as UTF-8 with bad sequences replaced.
  std::expected<std::string, std::string> string();
  // The next n bytes; fails without moving when fewer remain.
  std::expected<std::string_view, std::string> take(std::size_t n);
  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// One value of a tuple.
struct TupleValue {
  enum class Kind { Null, Unchanged, Text };
  Kind kind = Kind::Null;
  std::string text;
  bool operator==(const TupleValue&) const = default;
};

// An int16 count (negative reads as 0) and that many values.
std::expected<std::vector<TupleValue>, std::string> pgoutput_read_tuple(PgReader& reader);

struct PgColumn {
  std::string name;
  std::uint32_t type_id = 0;
  bool key = false;
};

struct PgRelation {
  std::string namespace_name;
  std::string name;
  std::vector<PgColumn> columns;
};

// One decoder per stage run: the relation cache and the transaction of the latest Begin.
struct PgDecoderState {
  std::map<std::uint32_t, PgRelation> relations;
  std::int64_t final_lsn = 0;
  std::int64_t commit_time = 0;  // microseconds since 2000-01-01 00:00:00 UTC
  std::int32_t xid = 0;
};

enum class PgOp : int { Insert = 0, Update = 1, Delete = 2 };

struct PgChangeRow {
  std::vector<std::optional<std::string>> values;
  std::int64_t final_lsn = 0;
  std::int64_t commit_time = 0;
  std::uint32_t relation_id = 0;
  std::int32_t xid = 0;
  PgOp op = PgOp::Insert;
};

// Builds one change from its new (or only) tuple, taking an unchanged large value from the old
// full-row image when there is one. The tuple's texts are moved into the row.
std::expected<PgChangeRow, std::string> pgoutput_decode_change(const PgDecoderState& state, PgOp op,
                                                               std::uint32_t relation_id,
                                                               std::vector<TupleValue> tuple,
                                                               const std::vector<TupleValue>* old_row);

// Decodes one message: updates the state (Begin, Relation) and returns the change of an
// Insert, Update or Delete; none for the messages that carry no row.
std::expected<std::optional<PgChangeRow>, std::string> pgoutput_decode_message(PgDecoderState& state,
                                                                              std::string_view bytes);

}  // namespace sorbel
