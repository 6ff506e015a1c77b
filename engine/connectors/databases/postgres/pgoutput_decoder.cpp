/*
 * Turns raw pgoutput messages, the binary format of PostgreSQL logical replication, into row
 * changes. A message goes through a cursor that advances as fields are read, then a switch on its
 * first byte. Begin and relation messages update the shared decoder state and yield no row;
 * insert, update and delete messages read that state to build one. Order therefore matters: a
 * relation must be described before a change refers to it, and a change carries the transaction
 * details of the latest Begin. Failures come back as error strings through std::expected.
 */
#include "engine/connectors/databases/postgres/pgoutput_decoder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// Returns -1 for a non-hex character, which cannot clash with a real digit because those are 0 to
// 15.
int pg_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast to char makes fmt print the character itself, so byte 78 shows as 'N' and not as a
// number.
std::string pg_quoted_byte(std::uint8_t b) { return fmt::format("'{}'", static_cast<char>(b)); }

// The result converts to std::expected with any value type, so functions with different return
// types can share it.
std::unexpected<std::string> pg_fail(std::string text) { return std::unexpected(std::move(text)); }

// Falls back to the numeric id when the relation is unknown, so building an error text cannot
// itself fail.
std::string pg_relation_label(const PgDecoderState& state, std::uint32_t id) {
  auto it = state.relations.find(id);
  if (it == state.relations.end()) return fmt::format("relation {}", id);
  return fmt::format("{}.{}", it->second.namespace_name, it->second.name);
}

// Builds the description in a local and stores it last, so a message that ends early leaves any
// earlier description of the relation intact.
std::expected<void, std::string> pg_read_relation(PgDecoderState& state, PgReader& r) {
  auto id = r.int32();
  if (!id) return pg_fail(id.error());
  PgRelation rel;
  auto ns = r.string();
  if (!ns) return pg_fail(ns.error());
  auto name = r.string();
  if (!name) return pg_fail(name.error());
  // The identity byte is not kept, but it must be read to bring the cursor to the column count.
  // The type modifier below is read for the same reason.
  if (auto identity = r.byte(); !identity) return pg_fail(identity.error());
  auto count = r.int16();
  if (!count) return pg_fail(count.error());
  rel.namespace_name = std::move(*ns);
  rel.name = std::move(*name);
  for (int i = 0; i < *count; ++i) {
    auto flags = r.byte();
    if (!flags) return pg_fail(flags.error());
    auto col = r.string();
    if (!col) return pg_fail(col.error());
    auto type = r.int32();
    if (!type) return pg_fail(type.error());
    if (auto modifier = r.int32(); !modifier) return pg_fail(modifier.error());
    // Bit 0 of the flags marks a column that is part of the key.
    rel.columns.push_back({std::move(*col), static_cast<std::uint32_t>(*type), (*flags & 1) != 0});
  }
  // Assignment replaces an earlier entry, so a table described again after a schema change uses
  // its new columns. The unsigned cast matters for large ids: bytes FF FF FF FE read as -2 but are
  // stored as 4294967294, the same key the change messages look up.
  state.relations[static_cast<std::uint32_t>(*id)] = std::move(rel);
  return {};
}

}  // namespace

// Two digits make one byte: "4a" gives 4 * 16 + 10 = 74. Empty input gives an empty string, and
// the parity check keeps hex[i + 1] in range.
std::expected<std::string, std::string> pgoutput_hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return pg_fail(fmt::format("odd-length hex ({} chars)", hex.size()));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = pg_hex_digit(hex[i]);
    int lo = pg_hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return pg_fail(fmt::format("not hex at {}", i));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Every fixed-size read goes through here. The returned view points into the message buffer, so it
// must not outlive it, and a failed call leaves the position unchanged.
std::expected<std::string_view, std::string> PgReader::take(std::size_t n) {
  // Testing n against the size first keeps the subtraction from wrapping, and avoids an overflow
  // in pos_ + n. With 10 bytes, position 8 and n = 4, 8 > 6 fails.
  if (n > bytes_.size() || pos_ > bytes_.size() - n) {
    return pg_fail(fmt::format("pgoutput: message ends early (wanted {} bytes at {} of {})", n, pos_,
                            bytes_.size()));
  }
  std::string_view out = bytes_.substr(pos_, n);
  pos_ += n;
  return out;
}

namespace {

std::uint64_t pg_big_endian(std::string_view b) {
  std::uint64_t v = 0;
  // Without the cast to uint8_t, a byte of 0x80 or above could sign-extend and overwrite the
  // higher bits. Bytes 01 02 give 1 * 256 + 2 = 258.
  for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

}  // namespace

std::expected<std::uint8_t, std::string> PgReader::byte() {
  auto b = take(1);
  if (!b) return pg_fail(b.error());
  return static_cast<std::uint8_t>((*b)[0]);
}

std::expected<std::int16_t, std::string> PgReader::int16() {
  auto b = take(2);
  if (!b) return pg_fail(b.error());
  // Narrowing to the unsigned type of the same width first keeps the bit pattern, so FF FF becomes
  // -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pg_big_endian(*b)));
}

std::expected<std::int32_t, std::string> PgReader::int32() {
  auto b = take(4);
  if (!b) return pg_fail(b.error());
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(pg_big_endian(*b)));
}

std::expected<std::int64_t, std::string> PgReader::int64() {
  auto b = take(8);
  if (!b) return pg_fail(b.error());
  return static_cast<std::int64_t>(pg_big_endian(*b));
}

std::expected<std::string, std::string> PgReader::string() {
  // The search starts at the cursor, and the terminator is skipped afterwards but not returned. An
  // empty string still consumes one byte.
  std::size_t end = bytes_.find('\0', pos_);
  if (end == std::string_view::npos) return pg_fail("pgoutput: unterminated string");
  std::string out = utf8_lossy(bytes_.substr(pos_, end - pos_));
  pos_ = end + 1;
  return out;
}

// Values keep the order in which they were sent, which is what later ties them to the relation's
// columns by index.
std::expected<std::vector<TupleValue>, std::string> pgoutput_read_tuple(PgReader& reader) {
  auto count = reader.int16();
  if (!count) return pg_fail(count.error());
  std::vector<TupleValue> values;
  for (int i = 0; i < *count; ++i) {
    auto kind = reader.byte();
    if (!kind) return pg_fail(kind.error());
    TupleValue v;
    switch (*kind) {
      case 'n':
        v.kind = TupleValue::Kind::Null;
        break;
      case 'u':
        // Only a marker is sent for such a value, so text stays empty until pgoutput_decode_change
        // finds a replacement.
        v.kind = TupleValue::Kind::Unchanged;
        break;
      case 't': {
        auto len = reader.int32();
        if (!len) return pg_fail(len.error());
        // Checked before the cast, since -1 would turn into a huge size_t. Zero is valid and gives
        // an empty text, distinct from null.
        if (*len < 0) return pg_fail(fmt::format("pgoutput: negative length {}", *len));
        auto raw = reader.take(static_cast<std::size_t>(*len));
        if (!raw) return pg_fail(raw.error());
        v.text = utf8_lossy(*raw);
        v.kind = TupleValue::Kind::Text;
        break;
      }
      case 'b':
        return pg_fail("pgoutput: binary values were not requested");
      default:
        return pg_fail(fmt::format("pgoutput: unknown value kind {}", pg_quoted_byte(*kind)));
    }
    values.push_back(std::move(v));
  }
  return values;
}

// Takes the tuple by value so its texts can be moved into the row. The old row is only borrowed
// and its texts are copied; null means there is no full old image.
std::expected<PgChangeRow, std::string> pgoutput_decode_change(const PgDecoderState& state, PgOp op,
                                                               std::uint32_t relation_id,
                                                               std::vector<TupleValue> tuple,
                                                               const std::vector<TupleValue>* old_row) {
  auto it = state.relations.find(relation_id);
  if (it == state.relations.end()) {
    return pg_fail(fmt::format("pgoutput: a change for relation {} arrived before its description",
                            relation_id));
  }
  const PgRelation& rel = it->second;
  PgChangeRow row;
  row.values.reserve(tuple.size());
  for (std::size_t i = 0; i < tuple.size(); ++i) {
    TupleValue& v = tuple[i];
    if (v.kind == TupleValue::Kind::Null) {
      row.values.emplace_back(std::nullopt);
    } else if (v.kind == TupleValue::Kind::Text) {
      row.values.emplace_back(std::move(v.text));
    } else if (old_row != nullptr && i < old_row->size() &&
               (*old_row)[i].kind != TupleValue::Kind::Unchanged) {
      const TupleValue& old = (*old_row)[i];
      row.values.emplace_back(old.kind == TupleValue::Kind::Null ? std::nullopt
                                                                 : std::optional<std::string>(old.text));
    } else {
      std::string column = i < rel.columns.size() ? rel.columns[i].name : std::string("?");
      return pg_fail(fmt::format(
          "pgoutput: {}.{} column {} was not sent on an UPDATE (an unchanged large value), and "
          "there is no old row image to take it from. Run ALTER TABLE {}.{} REPLICA IDENTITY FULL "
          "so updates carry every column",
          rel.namespace_name, rel.name, column, rel.namespace_name, rel.name));
    }
  }
  // These come from the last Begin message, not from the change itself, which carries no
  // transaction details here.
  row.final_lsn = state.final_lsn;
  row.commit_time = state.commit_time;
  row.relation_id = relation_id;
  row.xid = state.xid;
  row.op = op;
  return row;
}

// An empty optional means the message was handled but produced no row; an error means it could not
// be decoded.
std::expected<std::optional<PgChangeRow>, std::string> pgoutput_decode_message(PgDecoderState& state,
                                                                              std::string_view bytes) {
  PgReader r(bytes);
  auto type = r.byte();
  if (!type) return pg_fail(type.error());
  switch (*type) {
    case 'B': {
      auto lsn = r.int64();
      if (!lsn) return pg_fail(lsn.error());
      auto ts = r.int64();
      if (!ts) return pg_fail(ts.error());
      auto xid = r.int32();
      if (!xid) return pg_fail(xid.error());
      // Assigned after all three reads succeed, so a short message cannot leave the state half
      // updated.
      state.final_lsn = *lsn;
      state.commit_time = *ts;
      state.xid = *xid;
      return std::nullopt;
    }
    // Commit, logical message, origin and type messages are accepted without reading their
    // payload. Commit does not clear the state; the next Begin overwrites it.
    case 'C':
    case 'M':
    case 'O':
    case 'Y':
      return std::nullopt;
    case 'R': {
      if (auto done = pg_read_relation(state, r); !done) return pg_fail(done.error());
      return std::nullopt;
    }
    case 'I': {
      auto id = r.int32();
      if (!id) return pg_fail(id.error());
      auto marker = r.byte();
      if (!marker) return pg_fail(marker.error());
      if (*marker != 'N') return pg_fail(fmt::format("pgoutput: expected {}, found {}", pg_quoted_byte('N'), pg_quoted_byte(*marker)));
      auto tuple = pgoutput_read_tuple(r);
      if (!tuple) return pg_fail(tuple.error());
      auto row = pgoutput_decode_change(state, PgOp::Insert, static_cast<std::uint32_t>(*id), std::move(*tuple), nullptr);
      if (!row) return pg_fail(row.error());
      return std::optional<PgChangeRow>(std::move(*row));
    }
    case 'U': {
      auto id = r.int32();
      if (!id) return pg_fail(id.error());
      auto marker = r.byte();
      if (!marker) return pg_fail(marker.error());
      std::optional<std::vector<TupleValue>> old_row;
      // The old tuple is optional. Without one, the marker just read is already the 'N' of the new
      // tuple.
      if (*marker == 'K' || *marker == 'O') {
        auto old = pgoutput_read_tuple(r);
        if (!old) return pg_fail(old.error());
        // A key tuple must still be read to reach the new one, but is then dropped: it lacks real
        // values for the non-key columns, so filling from it could turn unchanged data into nulls.
        if (*marker == 'O') old_row = std::move(*old);
        marker = r.byte();
        if (!marker) return pg_fail(marker.error());
      }
      if (*marker != 'N') {
        return pg_fail(fmt::format("pgoutput: UPDATE expected a new tuple, found {}", pg_quoted_byte(*marker)));
      }
      auto tuple = pgoutput_read_tuple(r);
      if (!tuple) return pg_fail(tuple.error());
      auto row = pgoutput_decode_change(state, PgOp::Update, static_cast<std::uint32_t>(*id), std::move(*tuple),
                                        old_row ? &*old_row : nullptr);
      if (!row) return pg_fail(row.error());
      return std::optional<PgChangeRow>(std::move(*row));
    }
    case 'D': {
      auto id = r.int32();
      if (!id) return pg_fail(id.error());
      auto marker = r.byte();
      if (!marker) return pg_fail(marker.error());
      // Both kinds become the row's values, and the marker is not passed on. After 'K', only the
      // key columns are meaningful.
      if (*marker != 'K' && *marker != 'O') {
        return pg_fail(fmt::format("pgoutput: DELETE expected a key or old tuple, found {}", pg_quoted_byte(*marker)));
      }
      auto tuple = pgoutput_read_tuple(r);
      if (!tuple) return pg_fail(tuple.error());
      auto row = pgoutput_decode_change(state, PgOp::Delete, static_cast<std::uint32_t>(*id), std::move(*tuple), nullptr);
      if (!row) return pg_fail(row.error());
      return std::optional<PgChangeRow>(std::move(*row));
    }
    case 'T': {
      auto count = r.int32();
      if (!count) return pg_fail(count.error());
      if (auto options = r.byte(); !options) return pg_fail(options.error());
      std::vector<std::string> names;
      for (std::int32_t i = 0; i < *count; ++i) {
        auto id = r.int32();
        if (!id) return pg_fail(id.error());
        // Collects a readable name for each truncated table, since one message can cover several
        // and the error lists them all.
        names.push_back(pg_relation_label(state, static_cast<std::uint32_t>(*id)));
      }
      return pg_fail(fmt::format(
          "pgoutput: TRUNCATE of {} cannot be expressed as row changes. Publish only insert, update "
          "and delete (the publication Sorbel creates does), and reload the table if it really was "
          "emptied",
          fmt::join(names, ", ")));
    }
    default:
      return pg_fail(fmt::format("pgoutput: unsupported message type {}", pg_quoted_byte(*type)));
  }
}

}  // namespace sorbel
