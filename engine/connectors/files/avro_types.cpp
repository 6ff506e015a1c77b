/*
 * Parses a DuckDB type text into an AvroDuckType tree, then walks that tree to build a column's
 * Avro schema and to convert the column's values. avro_duck_type makes the tree, which
 * avro_typed_field and avro_typed_value both take, so it comes first. The schema walk (avro_type)
 * and the value walk (typed_value) branch on the same scalar names and have to agree: a value's
 * unit, scale and JSON form follow from the type chosen for its name. Helpers on the value side
 * report plain error texts, while the type side returns query errors that name the column. The
 * numbering of nested named types is shared through the caller's counter.
 */
#include "engine/connectors/files/avro_types.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine/base/civil_date.h"
#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

using Kind = AvroDuckType::Kind;

// ----- DuckDB type names -----

class TypeText {
 public:
  // Holds a view, so the text must outlive the parser.
  explicit TypeText(std::string_view text) : s_(text) {}

  // Recursive descent over one shared position: it reads one type, suffixes included, and leaves
  // pos_ just behind it. Malformed text gives nullopt at whatever depth it is met. "STRUCT(a
  // INTEGER, b VARCHAR[])[]" becomes a List whose item is a Struct with a scalar a and a List b.
  std::optional<AvroDuckType> type() {
    skip();
    AvroDuckType out;
    if (word("STRUCT")) {
      out.kind = Kind::Struct;
      if (!eat('(')) return std::nullopt;
      for (;;) {
        skip();
        std::string name;
        if (eat('"')) {
          for (;;) {
            if (pos_ >= s_.size()) return std::nullopt;
            char c = s_[pos_++];
            // A doubled quote inside a quoted name stands for one quote: the second is skipped and
            // one is pushed, so "a""b" gives a"b. A single quote ends the name.
            if (c == '"') {
              if (pos_ < s_.size() && s_[pos_] == '"') ++pos_;
              else break;
            }
            name.push_back(c);
          }
        } else {
          while (pos_ < s_.size() && s_[pos_] != ' ') name.push_back(s_[pos_++]);
        }
        // The recursive call stops at the ',' or ')' that follows the field's type, which the code
        // below then consumes. A field without a name makes the whole type unreadable.
        auto field = type();
        if (!field || name.empty()) return std::nullopt;
        out.children.emplace_back(std::move(name), std::move(*field));
        skip();
        if (eat(')')) break;
        if (!eat(',')) return std::nullopt;
      }
    } else if (word("MAP")) {
      out.kind = Kind::Map;
      if (!eat('(')) return std::nullopt;
      auto key = type();
      skip();
      if (!key || !eat(',')) return std::nullopt;
      auto value = type();
      skip();
      if (!value || !eat(')')) return std::nullopt;
      out.children.emplace_back("key", std::move(*key));
      out.children.emplace_back("value", std::move(*value));
    } else {
      // A scalar: up to a ',', ')' or '[' outside parentheses and quotes (DECIMAL(38,2), ENUM('a')).
      int depth = 0;
      bool quoted = false;
      std::size_t start = pos_;
      for (; pos_ < s_.size(); ++pos_) {
        char c = s_[pos_];
        if (quoted) {
          if (c == '\'') quoted = false;
        } else if (c == '\'') {
          quoted = true;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          // A ')' at depth 0 belongs to the enclosing STRUCT or MAP, so it is left for the caller
          // to eat.
          if (depth == 0) break;
          --depth;
        } else if (depth == 0 && (c == ',' || c == '[')) {
          break;
        }
      }
      // The lookups in avro_type and typed_value compare upper-case names. The whole text is
      // raised, so ENUM('a') is stored as ENUM('A').
      out.name = ascii_upper(trim_view(s_.substr(start, pos_ - start)));
      if (out.name.empty()) return std::nullopt;
    }
    // LIST suffixes, a fixed-size ARRAY's "[3]" too.
    for (;;) {
      // Each suffix wraps what has been read so far, so the leftmost is the innermost:
      // INTEGER[3][] is a List of Lists of INTEGER. The length of a fixed-size array is dropped.
      skip();
      if (!eat('[')) break;
      while (pos_ < s_.size() && s_[pos_] != ']') ++pos_;
      if (!eat(']')) return std::nullopt;
      AvroDuckType list;
      list.kind = Kind::List;
      list.children.emplace_back("item", std::move(out));
      out = std::move(list);
    }
    return out;
  }
  // Needed after type(), which stops at a stray ',' or ')' without failing: "INTEGER)" parses as
  // INTEGER and is refused here.
  bool at_end() {
    skip();
    return pos_ == s_.size();
  }

 private:
  void skip() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // Skips spaces even when the character does not match, so callers can try one delimiter after
  // another. On a mismatch nothing but spaces is consumed.
  bool eat(char c) {
    skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches a keyword when '(' follows directly, and leaves that '(' for the caller to eat. The
  // extra 1 in the length test keeps the look at that character inside the text.
  bool word(std::string_view w) {
    if (s_.size() - pos_ < w.size() + 1 || !iequals_ascii(s_.substr(pos_, w.size()), w) || s_[pos_ + w.size()] != '(')
      return false;
    pos_ += w.size();
    return true;
  }
  std::string_view s_;
  std::size_t pos_ = 0;
};

// ----- the Avro types -----

Json logical(const char* type, const char* logical_type) { return Json{{"type", type}, {"logicalType", logical_type}}; }

Json decimal_type(int precision, int scale) {
  return Json{{"type", "bytes"}, {"logicalType", "decimal"}, {"precision", precision}, {"scale", scale}};
}

// A bare type name such as "int" has no room for attributes, so it is first put in the object
// form: "int" with TINYINT becomes {"type": "int", "duckdbType": "TINYINT"}.
Json marked(Json type, const std::string& duckdb) {
  if (!type.is_object()) type = Json{{"type", type}};
  type["duckdbType"] = duckdb;
  return type;
}

// DECIMAL(p,s) -> p and s; DECIMAL alone is DuckDB's DECIMAL(18,3).
std::optional<std::pair<int, int>> decimal_width(const std::string& name) {
  if (name == "DECIMAL" || name == "NUMERIC") return std::pair{18, 3};
  auto open = name.find('(');
  int p = 0, s = 0;
  // Both numbers have to be present: DECIMAL(38,2) gives 38 and 2, while a name with a single
  // number gives nullopt.
  if (open == std::string::npos || std::sscanf(name.c_str() + open, "(%d,%d)", &p, &s) != 2) return std::nullopt;
  return std::pair{p, s};
}

// Returns the type without its own "null" union, which whoever embeds it adds: the list, map and
// struct cases here and avro_typed_field at the top. The column name is passed down unchanged so
// that an error deep inside a nested type still names the column.
Result<Json> avro_type(const std::string& column, const AvroDuckType& t, const std::string& record_name,
                       int& counter) {
  Json out;
  switch (t.kind) {
    case Kind::List: {
      TRY_ASSIGN(Json items, avro_type(column, t.children[0].second, record_name, counter));
      out = Json{{"type", "array"}, {"items", Json::array({"null", std::move(items)})}};
      return out;
    }
    case Kind::Map: {
      const AvroDuckType& key = t.children[0].second;
      // Decided on the parsed key type, before the values are looked at, because typed_value later
      // copies the keys as plain strings.
      if (key.kind != Kind::Scalar || (key.name != "VARCHAR" && !key.name.starts_with("VARCHAR(")))
        return query_error(fmt::format(
            "avro: column {}: a MAP with {} keys has no Avro form (the keys of an Avro map are strings)", column,
            key.kind == Kind::Scalar ? key.name : std::string("nested")));
      TRY_ASSIGN(Json values, avro_type(column, t.children[1].second, record_name, counter));
      out = Json{{"type", "map"}, {"values", Json::array({"null", std::move(values)})}};
      return out;
    }
    case Kind::Struct: {
      // The number is taken before the fields are visited, so an outer record comes before its
      // inner ones: with record name r and a fresh counter, a STRUCT inside a STRUCT gives r_1
      // outside and r_2 inside. Avro wants the names of records and fixed types to be distinct
      // within a schema.
      const std::string name = fmt::format("{}_{}", record_name, ++counter);
      Json fields = Json::array();
      for (const auto& [field, type] : t.children) {
        TRY_ASSIGN(Json inner, avro_type(column, type, record_name, counter));
        fields.push_back(Json{{"name", field}, {"type", Json::array({"null", std::move(inner)})}});
      }
      out = Json{{"type", "record"}, {"name", name}, {"fields", std::move(fields)}};
      return out;
    }
    case Kind::Scalar:
      break;
  }
  const std::string& n = t.name;
  if (n == "BOOLEAN" || n == "BOOL") return Json("boolean");
  if (n == "INTEGER" || n == "INT" || n == "INT4") return Json("int");
  for (const char* narrow : {"TINYINT", "SMALLINT", "UTINYINT", "USMALLINT"})
    if (n == narrow) return marked("int", n);
  if (n == "BIGINT" || n == "INT8") return Json("long");
  // The upper half of the unsigned 32-bit range does not fit Avro's signed int, hence long.
  if (n == "UINTEGER") return marked("long", n);
  // The largest UBIGINT, 18446744073709551615, has 20 digits and is past a signed long.
  if (n == "UBIGINT") return marked(decimal_type(20, 0), n);
  // 128-bit integers run to 39 decimal digits.
  if (n == "HUGEINT" || n == "UHUGEINT") return marked(decimal_type(39, 0), n);
  if (n == "FLOAT" || n == "REAL" || n == "FLOAT4") return Json("float");
  if (n == "DOUBLE" || n == "FLOAT8") return Json("double");
  if (n.starts_with("DECIMAL") || n.starts_with("NUMERIC")) {
    auto width = decimal_width(n);
    if (!width) return query_error(fmt::format("avro: column {}: cannot read its type {}", column, n));
    return decimal_type(width->first, width->second);
  }
  if (n == "DATE") return logical("int", "date");
  if (n == "TIME") return logical("long", "time-micros");
  if (n == "TIMESTAMP" || n == "DATETIME") return logical("long", "timestamp-micros");
  if (n == "TIMESTAMP WITH TIME ZONE" || n == "TIMESTAMPTZ")
    return marked(logical("long", "timestamp-micros"), "TIMESTAMP WITH TIME ZONE");
  if (n == "TIMESTAMP_NS") return logical("long", "timestamp-nanos");
  // Both are stored in milliseconds, and typed_value reads them with 3 fraction digits to match.
  // The mark keeps the two apart from each other and from TIMESTAMP.
  if (n == "TIMESTAMP_MS" || n == "TIMESTAMP_S") return marked(logical("long", "timestamp-millis"), n);
  // A fixed is a named type too, so it draws its number from the same counter as the records.
  if (n == "INTERVAL")
    return Json{{"type", "fixed"}, {"name", fmt::format("{}_{}", record_name, ++counter)}, {"size", 12},
                {"logicalType", "duration"}};
  if (n == "BLOB" || n == "BYTEA") return Json("bytes");
  if (n == "UUID") return logical("string", "uuid");
  if (n == "JSON") return marked("string", n);
  // Types not matched above, an ENUM for instance, are written as their text, which the last line
  // of typed_value hands over unchanged.
  return Json("string");
}

// ----- values -----

const char* kHexDigits = "0123456789abcdef";

// The loop variable is unsigned char so that a byte of 0x80 or more does not turn into a negative
// index into the digits.
std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

// The big-endian two's complement bytes, fewest that hold it, of the decimal `text` scaled up by
// `scale` digits (the unscaled value of a DECIMAL(p, scale)).
std::expected<std::string, std::string> unscaled_bytes(std::string_view text, int scale) {
  // Worked through for "-1.28" at scale 2: the digits are 128 with fraction 2, the magnitude in
  // base 256 is 80, a sign byte makes it 00 80, negation gives ff 80, and trimming leaves the
  // single byte 80, which is -128.
  bool negative = false;
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  std::string digits;
  int fraction = 0;
  bool point = false;
  for (; pos < text.size() && text[pos] != 'e' && text[pos] != 'E'; ++pos) {
    char c = text[pos];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++fraction;
    } else {
      return std::unexpected(fmt::format("'{}' is not a number", text));
    }
  }
  if (pos < text.size()) {
    int exponent = 0;
    std::size_t from = pos + 1;
    // from_chars takes a leading '-' but no '+', so the plus is stepped over by hand.
    if (from < text.size() && text[from] == '+') ++from;
    auto [at, ec] = std::from_chars(text.data() + from, text.data() + text.size(), exponent);
    if (ec != std::errc() || at != text.data() + text.size() || exponent > 400 || exponent < -400)
      return std::unexpected(fmt::format("'{}' is not a number", text));
    // The exponent moves the point: 1.5e3 has digits 15 and fraction 1 - 3 = -2, and at scale 2
    // four zeros are appended, giving 150000 for 1500.00. The limit of 400 on the exponent also
    // bounds that padding.
    fraction -= exponent;
  }
  if (digits.empty()) return std::unexpected(fmt::format("'{}' is not a number", text));
  while (fraction < scale) {
    digits.push_back('0');
    ++fraction;
  }
  while (fraction > scale) {
    // Only zeros may be cut off, so nothing is rounded: 1.50 at scale 1 becomes 15, while 1.55 is
    // an error.
    if (digits.back() != '0') return std::unexpected(fmt::format("{} has more digits than the scale {}", text, scale));
    digits.pop_back();
    --fraction;
    // Keeps one digit in place, so that back() stays valid on the next round for input such as
    // 0e-3.
    if (digits.empty()) digits = "0";
  }
  // Decimal digits to base 256, then two's complement with a sign byte in front.
  std::vector<unsigned char> bytes{0};
  // Multiplies the whole number by ten and adds the next digit, going from the last byte to the
  // first. The carry out of a byte is at most 9, as 255 * 10 + 9 is 2559, and what is left at the
  // front becomes a new leading byte.
  for (char c : digits) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
      unsigned v = *it * 10u + carry;
      *it = static_cast<unsigned char>(v & 0xff);
      carry = v >> 8;
    }
    while (carry != 0) {
      bytes.insert(bytes.begin(), static_cast<unsigned char>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Without a zero in front, a magnitude such as 128 (byte 80) would read as negative.
  if (bytes.front() != 0) bytes.insert(bytes.begin(), 0);
  if (negative) {
    // Inverts the bits, then adds one from the last byte on, going further left only while a byte
    // wraps to zero. A negative zero wraps back to plain zero.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(~b);
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
      if (++*it != 0) break;
  }
  // Drops a leading 00 or ff as long as the next byte has the same sign bit, so the value is
  // unchanged; one byte is kept at least. 00 80 stays whole because 80 alone would mean -128.
  std::size_t first = 0;
  while (first + 1 < bytes.size() && ((bytes[first] == 0 && (bytes[first + 1] & 0x80) == 0) ||
                                      (bytes[first] == 0xff && (bytes[first + 1] & 0x80) != 0)))
    ++first;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end());
}

// Reads unsigned digits and advances `s` on success alone. Digits past max_digits stay in `s`:
// "123" with a limit of 2 gives 12 and leaves "3", which makes the caller's next separator or end
// test fail.
bool read_int(std::string_view& s, std::int64_t& out, std::size_t max_digits = 19) {
  std::size_t n = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return false;
  std::from_chars(s.data(), s.data() + n, out);
  s.remove_prefix(n);
  return true;
}

bool eat(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Takes " (BC)" off the end of a date or timestamp text.
bool strip_bc(std::string_view& s) {
  if (!s.ends_with(" (BC)")) return false;
  s.remove_suffix(5);
  return true;
}

std::optional<std::int64_t> date_days(std::string_view s, bool bc) {
  std::int64_t y = 0, m = 0, d = 0;
  if (!read_int(s, y, 9) || !eat(s, '-') || !read_int(s, m, 2) || !eat(s, '-') || !read_int(s, d, 2)) return std::nullopt;
  if (!s.empty() || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // Years before 1 are counted with a year 0: 1 BC is 0 and 57 BC is -56.
  if (bc) y = 1 - y;
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// "HH:MM:SS[.f]" as units of 10^-digits seconds; the rest of `s` left for an offset.
std::optional<std::int64_t> clock_units(std::string_view& s, int digits) {
  std::int64_t h = 0, m = 0, sec = 0;
  // Hours may run past two digits because duration_bytes reads an INTERVAL's clock through here as
  // well ("1000000:00:00").
  if (!read_int(s, h, 12) || !eat(s, ':') || !read_int(s, m, 2) || !eat(s, ':') || !read_int(s, sec, 2))
    return std::nullopt;
  std::int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::int64_t fraction = 0;
  if (eat(s, '.')) {
    int n = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      if (n == digits && s.front() != '0') return std::nullopt;  // a digit below the unit
      if (n < digits) fraction = fraction * 10 + (s.front() - '0');
      ++n;
      s.remove_prefix(1);
    }
    // Pads a short fraction to the unit: ".5" with 6 digits is 500000.
    for (; n < digits; ++n) fraction *= 10;
  }
  return ((h * 60 + m) * 60 + sec) * scale + fraction;
}

std::expected<std::int64_t, std::string> timestamp_units(std::string_view text, int digits, bool zoned) {
  // DuckDB writes a year before 1 as "0057-03-15 (BC) 12:00:00".
  std::string unmarked(text);
  // The marker sits between date and time, so it is cut out of a copy; after that the first space
  // separates the two again. `s` is a view into that copy.
  const auto marker = unmarked.find(" (BC)");
  const bool bc = marker != std::string::npos;
  if (bc) unmarked.erase(marker, 5);
  std::string_view s = unmarked;
  auto space = s.find(' ');
  if (space == std::string_view::npos) return std::unexpected(fmt::format("'{}' is no timestamp Avro holds", text));
  auto days = date_days(s.substr(0, space), bc);
  std::string_view rest = s.substr(space + 1);
  auto clock = clock_units(rest, digits);
  if (!days || !clock) return std::unexpected(fmt::format("'{}' is no timestamp Avro holds", text));
  std::int64_t per_second = 1;
  for (int i = 0; i < digits; ++i) per_second *= 10;
  std::int64_t offset = 0;
  // Minutes and seconds of the offset are optional, and the sign covers all its parts: "-03:30" is
  // -12600 seconds. The sign is looked at before eat removes it. A zoned text without an offset
  // counts as UTC.
  if (zoned && !rest.empty()) {
    const bool minus = rest.front() == '-';
    if (!eat(rest, '+') && !eat(rest, '-')) return std::unexpected(fmt::format("'{}' has no offset", text));
    std::int64_t oh = 0, om = 0, os = 0;
    if (!read_int(rest, oh, 2)) return std::unexpected(fmt::format("'{}' has no offset", text));
    if (eat(rest, ':') && !read_int(rest, om, 2)) return std::unexpected(fmt::format("'{}' has no offset", text));
    if (eat(rest, ':') && !read_int(rest, os, 2)) return std::unexpected(fmt::format("'{}' has no offset", text));
    offset = (oh * 3600 + om * 60 + os) * (minus ? -1 : 1);
  }
  // Also refuses an offset on a type without a time zone, which the block above left unread.
  if (!rest.empty()) return std::unexpected(fmt::format("'{}' is no timestamp Avro holds", text));
  // Subtracting the offset turns local time into UTC: 1970-01-02 00:00:01.5+01 in microseconds is
  // (86400 - 3600) * 1000000 + 1500000 = 82801500000.
  return (*days * 86400 - offset) * per_second + *clock;
}

// An INTERVAL's text ("1 year 2 months 3 days 04:05:06.000007", "1000000:00:00") as the 12
// bytes of an Avro duration: months, days and milliseconds, each little-endian unsigned 32 bits.
std::expected<std::string, std::string> duration_bytes(std::string_view text) {
  // Parts are added up by kind before they are checked. "1 year 2 days 00:00:01.5" gives 12
  // months, 2 days and 1500 milliseconds, written as 0c000000 02000000 dc050000.
  std::int64_t months = 0, days = 0, micros = 0;
  std::string_view s = text;
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("INTERVAL '{}' has no Avro duration: {}", text, why));
  };
  while (!s.empty()) {
    while (eat(s, ' ')) {
    }
    if (s.empty()) break;
    const bool minus = eat(s, '-');
    // The number is read from a copy, since what follows decides its meaning: before a ':' it is
    // the hour, and clock_units has to read it again from `s`.
    std::string_view probe = s;
    std::int64_t n = 0;
    if (!read_int(probe, n)) return fail("unreadable");
    if (!probe.empty() && probe.front() == ':') {
      auto clock = clock_units(s, 6);
      if (!clock) return fail("unreadable");
      micros += minus ? -*clock : *clock;
      continue;
    }
    s = probe;
    if (!eat(s, ' ')) return fail("unreadable");
    std::size_t end = s.find(' ');
    std::string_view unit = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    if (minus) n = -n;
    // Prefixes cover both singular and plural, "mon" also the short form.
    if (unit.starts_with("year")) months += n * 12;
    else if (unit.starts_with("mon")) months += n;
    else if (unit.starts_with("day")) days += n;
    else return fail("unreadable");
  }
  // The sign is tested on the totals, so "1 year -2 months" passes as 10 months.
  if (months < 0 || days < 0 || micros < 0) return fail("a duration holds no negative part");
  if (micros % 1000 != 0) return fail("a duration holds whole milliseconds");
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (months > kMax || days > kMax || micros / 1000 > kMax)
    return fail("a duration holds at most 4294967295 months, days and milliseconds");
  std::string out;
  for (std::int64_t part : {months, days, micros / 1000})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((part >> (8 * i)) & 0xff));
  return out;
}

// A BLOB's escape text ("\x00\xFFab") as its bytes.
std::string blob_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes a complete \x with two hex digits and copies other characters as they are:
    // "\x00\xFFab" gives the four bytes 00 ff 61 62. The end pointer is checked because from_chars
    // would accept a single digit.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned v = 0;
      auto [at, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, v, 16);
      if (ec == std::errc() && at == text.data() + i + 4) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// A scalar's text: DuckDB's text at the top level, a JSON string or number inside a nested value.
std::optional<std::string> scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (auto n = json_number_text(v)) return n;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN is tested first, as the comparison d > 0 is false for it and would make it "-inf".
    return std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
  }
  return std::nullopt;
}

// Walks the value along the type tree. The scalar branches mirror avro_type: a type name handled
// differently there needs the same change here, or the value no longer fits its schema.
std::expected<Json, std::string> typed_value(const Json& value, const AvroDuckType& t) {
  if (value.is_null()) return Json(nullptr);
  switch (t.kind) {
    case Kind::List: {
      if (!value.is_array()) return std::unexpected("a LIST value is no JSON array");
      Json out = Json::array();
      for (const Json& item : value) {
        auto converted = typed_value(item, t.children[0].second);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case Kind::Map:
    case Kind::Struct: {
      if (!value.is_object()) return std::unexpected("a STRUCT or MAP value is no JSON object");
      Json out = Json::object();
      if (t.kind == Kind::Map) {
        // Keys are taken over as they are; just the values are converted, by the map's second
        // child.
        for (const auto& [key, item] : value.items()) {
          auto converted = typed_value(item, t.children[1].second);
          if (!converted) return converted;
          out[key] = std::move(*converted);
        }
        return out;
      }
      for (const auto& [field, type] : t.children) {
        // The type's fields lead, not the value's: a missing field becomes null and a key the type
        // does not know is left out.
        auto it = value.find(field);
        auto converted = it == value.end() ? std::expected<Json, std::string>(Json(nullptr)) : typed_value(*it, type);
        if (!converted) return std::unexpected(fmt::format("field {}: {}", field, converted.error()));
        out[field] = std::move(*converted);
      }
      return out;
    }
    case Kind::Scalar:
      break;
  }
  const std::string& n = t.name;
  // A nested JSON field can arrive already parsed, so a value that is no string is turned back
  // into its compact text.
  if (n == "VARCHAR" || n.starts_with("VARCHAR(") || n == "JSON")
    return value.is_string() ? value : Json(json_to_compact(value));
  auto text = scalar_text(value);
  if (!text) {
    // Any other type's value (a UNION's inside a nested value) is kept as its JSON text.
    return Json(json_to_compact(value));
  }
  if (n == "BOOLEAN" || n == "BOOL") {
    if (value.is_boolean()) return value;
    return Json(*text == "true");
  }
  if (n == "TINYINT" || n == "SMALLINT" || n == "INTEGER" || n == "INT" || n == "INT4" || n == "BIGINT" ||
      n == "INT8" || n == "UTINYINT" || n == "USMALLINT" || n == "UINTEGER") {
    std::int64_t v = 0;
    auto [at, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text has to be used up, so "12.0" is refused rather than cut to 12.
    if (ec != std::errc() || at != text->data() + text->size())
      return std::unexpected(fmt::format("'{}' is no {}", *text, n));
    return Json(v);
  }
  if (n == "UBIGINT" || n == "HUGEINT" || n == "UHUGEINT" || n.starts_with("DECIMAL") || n.starts_with("NUMERIC")) {
    int scale = 0;
    // Has to be the scale avro_type put in the schema, since the bytes hold just the unscaled
    // number. 1.28 as DECIMAL(5,2) becomes 128, in hex "0080". The plain integer types keep scale
    // 0.
    if (n.starts_with("DECIMAL") || n.starts_with("NUMERIC")) scale = decimal_width(n).value_or(std::pair{18, 3}).second;
    auto bytes = unscaled_bytes(*text, scale);
    if (!bytes) return std::unexpected(bytes.error());
    return Json(hex_of(*bytes));
  }
  if (n == "FLOAT" || n == "REAL" || n == "FLOAT4" || n == "DOUBLE" || n == "FLOAT8") {
    // Comes before from_chars, which would itself accept texts such as "inf" and "nan" and yield a
    // double that JSON cannot carry as a number.
    switch (non_finite_of(*text)) {
      case NonFinite::NaN: return Json("NaN");
      case NonFinite::PlusInfinity: return Json("Infinity");
      case NonFinite::MinusInfinity: return Json("-Infinity");
      case NonFinite::None: break;
    }
    double d = 0;
    auto [at, ec] = std::from_chars(text->data(), text->data() + text->size(), d);
    if (ec != std::errc() || at != text->data() + text->size()) return std::unexpected(fmt::format("'{}' is no {}", *text, n));
    return Json(d);
  }
  if (n == "DATE") {
    std::string_view s = *text;
    const bool bc = strip_bc(s);
    auto days = date_days(s, bc);
    // An Avro date is a 32-bit int, so day numbers outside that range fail, as does text that is
    // no calendar date, such as an infinite date.
    if (!days || *days < std::numeric_limits<std::int32_t>::min() || *days > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(fmt::format("DATE '{}' has no Avro date", *text));
    return Json(*days);
  }
  if (n == "TIME") {
    std::string_view s = *text;
    auto micros = clock_units(s, 6);
    // Anything left behind the clock, such as an offset, makes the value fail.
    if (!micros || !s.empty()) return std::unexpected(fmt::format("TIME '{}' has no Avro time-micros", *text));
    return Json(*micros);
  }
  if (n == "TIMESTAMP" || n == "DATETIME" || n == "TIMESTAMP WITH TIME ZONE" || n == "TIMESTAMPTZ" ||
      n == "TIMESTAMP_NS" || n == "TIMESTAMP_MS" || n == "TIMESTAMP_S") {
    const bool zoned = n == "TIMESTAMP WITH TIME ZONE" || n == "TIMESTAMPTZ";
    // The digits fix the unit and must match the logical type in avro_type: 9 for nanos, 3 for
    // millis, 6 for micros. Five seconds in a TIMESTAMP_S thus count as 5000.
    const int digits = n == "TIMESTAMP_NS" ? 9 : (n == "TIMESTAMP_MS" || n == "TIMESTAMP_S") ? 3 : 6;
    auto units = timestamp_units(*text, digits, zoned);
    if (!units) return std::unexpected(fmt::format("{} {}", n, units.error()));
    return Json(*units);
  }
  if (n == "INTERVAL") {
    auto bytes = duration_bytes(*text);
    if (!bytes) return std::unexpected(bytes.error());
    return Json(hex_of(*bytes));
  }
  if (n == "BLOB" || n == "BYTEA") return Json(hex_of(blob_bytes(*text)));
  return Json(*text);
}

}  // namespace

Result<AvroDuckType> avro_duck_type(std::string_view column, std::string_view type) {
  TypeText parser(type);
  auto parsed = parser.type();
  // Both tests are needed: a type may parse well and still leave text behind it.
  if (!parsed || !parser.at_end())
    return query_error(fmt::format("avro: column {}: cannot read its type {}", column, type));
  return std::move(*parsed);
}

Result<Json> avro_typed_field(const std::string& column, const AvroDuckType& type, const std::string& record_name,
                              int& counter) {
  // The caller has to pass one counter through all columns of a schema, or names of nested records
  // would repeat. A DATE column x gives {"name": "x", "type": ["null", {"type": "int",
  // "logicalType": "date"}]}.
  TRY_ASSIGN(Json inner, avro_type(column, type, record_name, counter));
  return Json{{"name", column}, {"type", Json::array({"null", std::move(inner)})}};
}

std::expected<Json, std::string> avro_typed_value(const Json& value, const AvroDuckType& type) {
  // JSON text is parsed here, at the top, and the recursion stays in typed_value, so strings
  // inside the nested value are not parsed a second time. A scalar string that happens to look
  // like JSON is left as text.
  if (type.kind != Kind::Scalar && value.is_string()) {
    auto parsed = parse_duckdb_json_value(value.get_ref<const std::string&>());
    if (!parsed) return std::unexpected("a nested value that is no JSON text");
    return typed_value(*parsed, type);
  }
  return typed_value(value, type);
}

}  // namespace sorbel
