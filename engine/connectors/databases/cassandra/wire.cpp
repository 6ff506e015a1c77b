/*
 * Builds CQL request bodies and frames by appending big-endian fields to a string, and decodes
 * server bytes through one bounds-checked cursor, Reader. An answer is decoded in steps:
 * cql_read_header splits off the fixed header, cql_response_body removes the optional prefixes its
 * flags announce, and the remaining message goes to the reader for its opcode, such as
 * cql_read_result or cql_read_error. Failures come back as text in std::expected, passed up
 * unchanged from the Reader call that ran short. Rows results keep their own copy of the body, and
 * cells refer to it by offset. Column types are read recursively, with custom class names turned
 * into type ids where they are recognised.
 */
#include "engine/connectors/databases/cassandra/wire.h"

#include <fmt/format.h>

#include <charconv>

namespace sorbel {

namespace {

// Nested column types deeper than this are refused: no real schema comes near it, and the
// reader recurses once per level.
constexpr int kMaxTypeDepth = 32;

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// Integers go out high byte first, whatever the host's byte order: 0x1234 becomes the bytes 12 34.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
// The length prefix has 16 bits, so a string must stay within 65535 bytes for prefix and content
// to agree. Only the two fixed words of the STARTUP body pass through here; statements use the
// 32-bit form below.
void put_string(std::string& out, std::string_view s) {
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}
void put_long_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Reads the protocol's notations from a body, each read checked against what is left.
class Reader {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader and every view that raw() or
  // bytes() hands out.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  // Cannot wrap below zero: pos_ only advances after a check that enough bytes are left, so it
  // never passes the end.
  std::size_t left() const { return bytes_.size() - pos_; }

  std::expected<std::uint8_t, std::string> u8(std::string_view what) {
    if (left() < 1) return short_read(what);
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  std::expected<std::uint16_t, std::string> u16(std::string_view what) {
    if (left() < 2) return short_read(what);
    std::uint16_t v = static_cast<std::uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  // The bytes are joined as unsigned and cast to signed only at the end, so a high bit in the
  // first byte causes no signed shift. FF FF FF FF comes out as -1, the length that marks a null.
  std::expected<std::int32_t, std::string> i32(std::string_view what) {
    if (left() < 4) return short_read(what);
    std::uint32_t v = (static_cast<std::uint32_t>(byte(pos_)) << 24) |
                      (static_cast<std::uint32_t>(byte(pos_ + 1)) << 16) |
                      (static_cast<std::uint32_t>(byte(pos_ + 2)) << 8) | byte(pos_ + 3);
    pos_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::expected<std::string_view, std::string> raw(std::size_t n, std::string_view what) {
    // Comparing n with what is left, instead of adding n to pos_, keeps a huge announced length
    // from overflowing the check.
    if (left() < n) return short_read(what);
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // A 16-bit length followed by that many bytes. The result is a copy, so it stays valid after the
  // body is gone.
  std::expected<std::string, std::string> string(std::string_view what) {
    auto n = u16(what);
    if (!n) return std::unexpected(n.error());
    auto s = raw(*n, what);
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  }
  // [bytes]: none for a negative length (null).
  std::expected<std::optional<std::string_view>, std::string> bytes(std::string_view what) {
    auto n = i32(what);
    if (!n) return std::unexpected(n.error());
    // Any negative length counts as null, while a length of 0 goes on to give an empty value that
    // is present. The outer expected reports a short frame, the inner optional a null.
    if (*n < 0) return std::optional<std::string_view>();
    auto s = raw(static_cast<std::size_t>(*n), what);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string_view>(*s);
  }
  // Reads a 16-bit count and then that many strings. With a null `into` the strings are still
  // checked and stepped over, but not kept.
  std::expected<void, std::string> skip_string_list(std::string_view what, std::vector<std::string>* into) {
    auto n = u16(what);
    if (!n) return std::unexpected(n.error());
    for (std::uint16_t i = 0; i < *n; ++i) {
      auto s = string(what);
      if (!s) return std::unexpected(s.error());
      if (into) into->push_back(std::move(*s));
    }
    return {};
  }

 private:
  // char may be signed; without this cast a byte such as 0xFF would widen to a negative int and
  // spoil the shifts that combine bytes.
  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
  // pos_ is still where the failed read began, as nothing is consumed before the check. For a
  // string whose content is cut short, that is just after its length prefix.
  std::unexpected<std::string> short_read(std::string_view what) const {
    return std::unexpected(fmt::format("the frame ends inside its {} (at byte {} of {})", what, pos_, bytes_.size()));
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::string_view error_code_name(std::int32_t code) {
  switch (code) {
    case 0x0000: return "Server error";
    case 0x000A: return "Protocol error";
    case 0x0100: return "Authentication error";
    case 0x1000: return "Unavailable";
    case 0x1001: return "Overloaded";
    case 0x1002: return "Is_bootstrapping";
    case 0x1003: return "Truncate_error";
    case 0x1100: return "Write_timeout";
    case 0x1200: return "Read_timeout";
    case 0x1300: return "Read_failure";
    case 0x1400: return "Function_failure";
    case 0x1500: return "Write_failure";
    case 0x2000: return "Syntax_error";
    case 0x2100: return "Unauthorized";
    case 0x2200: return "Invalid";
    case 0x2300: return "Config_error";
    case 0x2400: return "Already_exists";
    case 0x2500: return "Unprepared";
    default: return "unknown";
  }
}

// Built-in classes may arrive with or without the package prefix; removing it lets one table of
// bare names match both spellings.
std::string_view strip_marshal_package(std::string_view name) {
  constexpr std::string_view kPackage = "org.apache.cassandra.db.marshal.";
  if (name.starts_with(kPackage)) name.remove_prefix(kPackage.size());
  return name;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Decodes one type option: a 16-bit id, then whatever that id calls for, with nested types read by
// recursion. list<int> is 00 20 00 09: the List id at depth 0, then its Int element at depth 1.
// The reader must end exactly after the type, because the next column or the row count follows
// directly.
std::expected<CqlType, std::string> read_type(Reader& r, int depth) {
  if (depth > kMaxTypeDepth)
    return std::unexpected(fmt::format("a column type nests deeper than {} levels", kMaxTypeDepth));
  auto id = r.u16("column type");
  if (!id) return std::unexpected(id.error());
  CqlType t;
  // The enum has a fixed 16-bit underlying type, so an id without an enumerator is still a valid
  // value and lands in the default case.
  t.id = static_cast<CqlTypeId>(*id);
  switch (t.id) {
    // The type is known only by its class name here, which is how durations and vectors arrive. A
    // class that is not recognised is no error: the column stays Custom.
    case CqlTypeId::Custom: {
      auto name = r.string("custom type name");
      if (!name) return std::unexpected(name.error());
      return cql_type_from_class(*name);
    }
    case CqlTypeId::Ascii:
    case CqlTypeId::Bigint:
    case CqlTypeId::Blob:
    case CqlTypeId::Boolean:
    case CqlTypeId::Counter:
    case CqlTypeId::Decimal:
    case CqlTypeId::Double:
    case CqlTypeId::Float:
    case CqlTypeId::Int:
    case CqlTypeId::Timestamp:
    case CqlTypeId::Uuid:
    case CqlTypeId::Varchar:
    case CqlTypeId::Varint:
    case CqlTypeId::Timeuuid:
    case CqlTypeId::Inet:
    case CqlTypeId::Date:
    case CqlTypeId::Time:
    case CqlTypeId::Smallint:
    case CqlTypeId::Tinyint:
    case CqlTypeId::Duration: return t;
    case CqlTypeId::List:
    case CqlTypeId::Set: {
      auto element = read_type(r, depth + 1);
      if (!element) return element;
      t.params.push_back(std::move(*element));
      return t;
    }
    case CqlTypeId::Map: {
      // The key type comes first on the wire, so params[0] is the key and params[1] the value.
      for (int i = 0; i < 2; ++i) {
        auto part = read_type(r, depth + 1);
        if (!part) return part;
        t.params.push_back(std::move(*part));
      }
      return t;
    }
    case CqlTypeId::Udt: {
      auto ks = r.string("user-defined type");
      if (!ks) return std::unexpected(ks.error());
      auto name = r.string("user-defined type");
      if (!name) return std::unexpected(name.error());
      t.udt_name = *ks + "." + *name;
      auto n = r.u16("user-defined type");
      if (!n) return std::unexpected(n.error());
      // Each field is a name followed by its type. Both are stored only once both have been read,
      // so field_names and params stay the same length and share an index.
      for (std::uint16_t i = 0; i < *n; ++i) {
        auto field = r.string("user-defined type field");
        if (!field) return std::unexpected(field.error());
        auto type = read_type(r, depth + 1);
        if (!type) return type;
        t.field_names.push_back(std::move(*field));
        t.params.push_back(std::move(*type));
      }
      return t;
    }
    case CqlTypeId::Tuple: {
      auto n = r.u16("tuple type");
      if (!n) return std::unexpected(n.error());
      for (std::uint16_t i = 0; i < *n; ++i) {
        auto type = read_type(r, depth + 1);
        if (!type) return type;
        t.params.push_back(std::move(*type));
      }
      return t;
    }
    // An unknown id has to fail the whole read: how many bytes its description takes is not known,
    // so the next column could not be found. CqlTypeId::Vector ends here too, as it is no wire id.
    default: return std::unexpected(fmt::format("unknown column type id 0x{:04X}", *id));
  }
}

}  // namespace

// Decodes without judging: version, opcode and length are returned as sent, so comparing them with
// kCqlResponseVersion or kCqlMaxBodyBytes is left to the caller. Length bytes 00 00 01 02 give
// 258.
std::expected<CqlFrameHeader, std::string> cql_read_header(std::string_view bytes) {
  if (bytes.size() < kCqlHeaderSize)
    return std::unexpected(fmt::format("a frame header is 9 bytes, got {}", bytes.size()));
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  CqlFrameHeader h;
  h.version = b(0);
  h.flags = b(1);
  h.stream = static_cast<std::int16_t>((b(2) << 8) | b(3));
  h.opcode = b(4);
  h.length = (static_cast<std::uint32_t>(b(5)) << 24) | (static_cast<std::uint32_t>(b(6)) << 16) |
             (static_cast<std::uint32_t>(b(7)) << 8) | b(8);
  return h;
}

std::string cql_request_frame(CqlOpcode opcode, std::int16_t stream, std::string_view body) {
  std::string out;
  out.reserve(kCqlHeaderSize + body.size());
  put_u8(out, kCqlRequestVersion);
  put_u8(out, 0);
  // The signed stream id is sent as its 16-bit pattern, which cql_read_header turns back into the
  // same number; -1 travels as FF FF.
  put_u16(out, static_cast<std::uint16_t>(stream));
  put_u8(out, static_cast<std::uint8_t>(opcode));
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::string cql_startup_body() {
  std::string out;
  // The number of entries in the string map that follows; it must change along with the pairs
  // below.
  put_u16(out, 1);
  put_string(out, "CQL_VERSION");
  put_string(out, "3.0.0");
  return out;
}

std::string cql_plain_auth_body(std::string_view user, std::string_view password) {
  std::string token;
  // SASL PLAIN puts an authorization identity before the first NUL; leaving it empty means acting
  // as the user who logs in. User "ab" with password "xyz" makes a 7-byte token, and 11 bytes with
  // the length in front.
  token.push_back('\0');
  token.append(user);
  token.push_back('\0');
  token.append(password);
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(token.size()));
  out.append(token);
  return out;
}

std::string cql_query_body(std::string_view statement, const CqlQueryOptions& options) {
  std::string out;
  put_long_string(out, statement);
  put_u16(out, static_cast<std::uint16_t>(options.consistency));
  // The flag byte precedes the optional fields and tells the server which ones to expect, so each
  // bit must be set under the same condition that writes its field. Page size and paging state
  // together give 0x0C, with the page size written first.
  std::uint8_t flags = 0;
  if (options.page_size) flags |= 0x04;
  if (options.paging_state) flags |= 0x08;
  put_u8(out, flags);
  if (options.page_size) put_u32(out, static_cast<std::uint32_t>(*options.page_size));
  if (options.paging_state) {
    put_u32(out, static_cast<std::uint32_t>(options.paging_state->size()));
    out.append(*options.paging_state);
  }
  return out;
}

// The returned message is a view into `body`, so the caller must keep those bytes alive while
// using it; the warnings are copies.
std::expected<CqlResponseBody, std::string> cql_response_body(std::uint8_t flags, std::string_view body) {
  if (flags & 0x01)
    return std::unexpected(std::string("the server sent a compressed frame, which was never asked for"));
  Reader r(body);
  CqlResponseBody out;
  // The prefixes are not labelled in the body, so they must be taken off in this order: tracing
  // id, warnings, custom payload. Another order would read one prefix's bytes as another's length.
  if (flags & 0x02) {
    if (auto id = r.raw(16, "tracing id"); !id) return std::unexpected(id.error());
  }
  if (flags & 0x08) {
    if (auto w = r.skip_string_list("warnings", &out.warnings); !w) return std::unexpected(w.error());
  }
  if (flags & 0x04) {
    auto n = r.u16("custom payload");
    if (!n) return std::unexpected(n.error());
    // Keys and values are read only to move past them; a null value takes just its 4-byte length.
    for (std::uint16_t i = 0; i < *n; ++i) {
      if (auto k = r.string("custom payload"); !k) return std::unexpected(k.error());
      if (auto v = r.bytes("custom payload"); !v) return std::unexpected(v.error());
    }
  }
  // Whatever follows the prefixes is the message. With no prefix flags the position is 0 and the
  // whole body is returned.
  out.message = body.substr(r.position());
  return out;
}

// Takes just the code and the message; details that some codes add after them stay unread. Code
// 0x2200 with message "no such table" reads "no such table (error 0x2200 Invalid)".
std::expected<CqlServerError, std::string> cql_read_error(std::string_view body) {
  Reader r(body);
  auto code = r.i32("error code");
  if (!code) return std::unexpected(code.error());
  auto message = r.string("error message");
  if (!message) return std::unexpected(message.error());
  return CqlServerError{*code, fmt::format("{} (error 0x{:04X} {})", *message, static_cast<std::uint32_t>(*code),
                                           error_code_name(*code))};
}

std::expected<std::string, std::string> cql_read_authenticator(std::string_view body) {
  Reader r(body);
  return r.string("authenticator name");
}

std::string_view cql_type_name(CqlTypeId id) {
  // There is no default case, so a compiler can warn when a new enumerator has no name. Values
  // outside the enum, possible because ids are cast from raw numbers, fall through to "unknown".
  switch (id) {
    case CqlTypeId::Custom: return "custom";
    case CqlTypeId::Ascii: return "ascii";
    case CqlTypeId::Bigint: return "bigint";
    case CqlTypeId::Blob: return "blob";
    case CqlTypeId::Boolean: return "boolean";
    case CqlTypeId::Counter: return "counter";
    case CqlTypeId::Decimal: return "decimal";
    case CqlTypeId::Double: return "double";
    case CqlTypeId::Float: return "float";
    case CqlTypeId::Int: return "int";
    case CqlTypeId::Timestamp: return "timestamp";
    case CqlTypeId::Uuid: return "uuid";
    case CqlTypeId::Varchar: return "varchar";
    case CqlTypeId::Varint: return "varint";
    case CqlTypeId::Timeuuid: return "timeuuid";
    case CqlTypeId::Inet: return "inet";
    case CqlTypeId::Date: return "date";
    case CqlTypeId::Time: return "time";
    case CqlTypeId::Smallint: return "smallint";
    case CqlTypeId::Tinyint: return "tinyint";
    case CqlTypeId::Duration: return "duration";
    case CqlTypeId::List: return "list";
    case CqlTypeId::Map: return "map";
    case CqlTypeId::Set: return "set";
    case CqlTypeId::Udt: return "udt";
    case CqlTypeId::Tuple: return "tuple";
    case CqlTypeId::Vector: return "vector";
  }
  return "unknown";
}

// Tries the table of plain classes first, then the vector form. Each path that recognises nothing
// returns t as it was set up, so a malformed vector is an ordinary Custom type and no error.
CqlType cql_type_from_class(std::string_view class_name) {
  struct Known {
    std::string_view name;
    CqlTypeId id;
  };
  static constexpr Known kKnown[] = {
      {"AsciiType", CqlTypeId::Ascii},
      {"LongType", CqlTypeId::Bigint},
      {"BytesType", CqlTypeId::Blob},
      {"BooleanType", CqlTypeId::Boolean},
      {"CounterColumnType", CqlTypeId::Counter},
      {"DecimalType", CqlTypeId::Decimal},
      {"DoubleType", CqlTypeId::Double},
      {"FloatType", CqlTypeId::Float},
      {"Int32Type", CqlTypeId::Int},
      {"TimestampType", CqlTypeId::Timestamp},
      {"DateType", CqlTypeId::Timestamp},
      {"UUIDType", CqlTypeId::Uuid},
      {"UTF8Type", CqlTypeId::Varchar},
      {"IntegerType", CqlTypeId::Varint},
      {"TimeUUIDType", CqlTypeId::Timeuuid},
      {"InetAddressType", CqlTypeId::Inet},
      {"SimpleDateType", CqlTypeId::Date},
      {"TimeType", CqlTypeId::Time},
      {"ShortType", CqlTypeId::Smallint},
      {"ByteType", CqlTypeId::Tinyint},
      {"DurationType", CqlTypeId::Duration},
  };
  CqlType t;
  t.id = CqlTypeId::Custom;
  // Kept exactly as received, package and blanks included, and left in place even when the class
  // maps to a known id.
  t.custom_class = std::string(class_name);
  const std::string_view bare = strip_marshal_package(trim_blanks(class_name));
  for (const Known& k : kKnown)
    if (bare == k.name) {
      t.id = k.id;
      return t;
    }
  // VectorType(<element class>, <dimension>): the dimension follows the last comma.
  constexpr std::string_view kVector = "VectorType(";
  if (bare.starts_with(kVector) && bare.ends_with(")")) {
    // Cuts the text between the parentheses. "VectorType(FloatType, 3)" has 24 characters and the
    // prefix 11, which leaves the 12 characters "FloatType, 3".
    std::string_view inner = bare.substr(kVector.size(), bare.size() - kVector.size() - 1);
    // Searching from the right matters for nested vectors: in "VectorType(FloatType, 3), 2" only
    // the last comma separates the element from the outer dimension.
    const std::size_t comma = inner.rfind(',');
    if (comma == std::string_view::npos) return t;
    const std::string_view digits = trim_blanks(inner.substr(comma + 1));
    std::uint32_t dimension = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dimension);
    // from_chars stops at the first non-digit without failing, so the end check is what rejects
    // "3x". Empty or too large numbers show up in ec.
    if (ec != std::errc() || end != digits.data() + digits.size()) return t;
    // The element goes through the same mapping, so it may itself be a vector or an unknown class;
    // the result is a Vector either way.
    CqlType element = cql_type_from_class(trim_blanks(inner.substr(0, comma)));
    t.id = CqlTypeId::Vector;
    t.vector_dimension = dimension;
    t.params.push_back(std::move(element));
  }
  return t;
}

std::optional<std::string_view> CqlResult::cell(std::size_t row, std::size_t column) const {
  // Cells lie row by row: with 3 columns, row 2, column 1 is cell 7. `column` is expected to be
  // below columns.size(), since the check below covers only the combined index. The view returned
  // points into this result's body and lasts no longer than it.
  const std::size_t at = row * columns.size() + column;
  if (at >= cells.size() || cells[at].length < 0) return std::nullopt;
  return std::string_view(body).substr(cells[at].offset, static_cast<std::size_t>(cells[at].length));
}

std::string_view cql_result_kind_name(std::int32_t kind) {
  switch (kind) {
    case 1: return "Void";
    case 2: return "Rows";
    case 3: return "Set_keyspace";
    case 4: return "Prepared";
    case 5: return "Schema_change";
    default: return "unknown";
  }
}

std::expected<CqlResult, std::string> cql_read_result(std::string_view body) {
  CqlResult out;
  // The copy is made before the reader is set on it, so recorded positions are offsets into the
  // body the result owns. Offsets also survive a move of the result, where views into a short
  // string's inline buffer would not.
  out.body = std::string(body);
  Reader r(out.body);
  auto kind = r.i32("result kind");
  if (!kind) return std::unexpected(kind.error());
  out.kind = *kind;
  if (out.kind == 3) {
    auto ks = r.string("keyspace");
    if (!ks) return std::unexpected(ks.error());
    out.keyspace = std::move(*ks);
    return out;
  }
  // Void, Prepared, Schema_change and unknown kinds return here with their kind and body; nothing
  // after the kind is decoded.
  if (out.kind != 2) return out;

  auto flags = r.i32("rows metadata");
  if (!flags) return std::unexpected(flags.error());
  auto column_count = r.i32("rows metadata");
  if (!column_count) return std::unexpected(column_count.error());
  // Refused before the casts to size_t further down, where a negative count would turn into an
  // enormous one.
  if (*column_count < 0) return std::unexpected(fmt::format("the result announces {} columns", *column_count));
  // The paging state sits between the column count and the table spec, so it must be read here for
  // what follows to line up. A null state leaves paging_state absent, as on a last page.
  if (*flags & 0x0002) {
    auto state = r.bytes("paging state");
    if (!state) return std::unexpected(state.error());
    if (*state) out.paging_state = std::string(**state);
  }
  if (*flags & 0x0004)
    return std::unexpected(std::string("the result carries no column metadata, which this client never asks to skip"));
  // With this flag, keyspace and table are given once for all columns; otherwise each column
  // repeats them before its name. Both are read only to get past them.
  const bool global = (*flags & 0x0001) != 0;
  if (global) {
    if (auto ks = r.string("table spec"); !ks) return std::unexpected(ks.error());
    if (auto table = r.string("table spec"); !table) return std::unexpected(table.error());
  }
  // Each column takes at least 4 bytes of metadata: a count beyond that is a lie, refused before
  // anything is reserved for it.
  if (static_cast<std::size_t>(*column_count) > r.left() / 4)
    return std::unexpected(fmt::format("the result announces {} columns in {} bytes", *column_count, r.left()));
  for (std::int32_t i = 0; i < *column_count; ++i) {
    if (!global) {
      if (auto ks = r.string("column spec"); !ks) return std::unexpected(ks.error());
      if (auto table = r.string("column spec"); !table) return std::unexpected(table.error());
    }
    auto name = r.string("column spec");
    if (!name) return std::unexpected(name.error());
    auto type = read_type(r, 0);
    if (!type) return std::unexpected(type.error());
    out.columns.push_back(CqlColumn{std::move(*name), std::move(*type)});
  }
  auto row_count = r.i32("row count");
  if (!row_count) return std::unexpected(row_count.error());
  if (*row_count < 0) return std::unexpected(fmt::format("the result announces {} rows", *row_count));
  // Multiplied as size_t, so with 64-bit sizes two 31-bit counts cannot overflow. A result without
  // columns has 0 cells, whatever its row count.
  const std::size_t cell_count = static_cast<std::size_t>(*row_count) * out.columns.size();
  // Every cell carries a 4-byte length.
  if (cell_count > r.left() / 4)
    return std::unexpected(fmt::format("the result announces {} rows of {} columns in {} bytes", *row_count,
                                       out.columns.size(), r.left()));
  out.cells.reserve(cell_count);
  for (std::size_t i = 0; i < cell_count; ++i) {
    auto length = r.i32("row values");
    if (!length) return std::unexpected(length.error());
    CqlCell cell;
    // Taken after the length and before the value: a length field at byte 100 gives offset 104. A
    // null cell gets an offset too, but its length stays at the default -1 and cell() returns
    // nothing for it.
    cell.offset = static_cast<std::uint32_t>(r.position());
    if (*length >= 0) {
      if (auto bytes = r.raw(static_cast<std::size_t>(*length), "row values"); !bytes)
        return std::unexpected(bytes.error());
      cell.length = *length;
    }
    out.cells.push_back(cell);
  }
  // Stored separately, since it cannot be worked out from the cells when there are no columns.
  out.row_count = static_cast<std::size_t>(*row_count);
  return out;
}

}  // namespace sorbel
