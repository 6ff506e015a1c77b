/*
 * Turns cells in the Oracle client's native forms into integers, doubles, text, bytes and
 * timestamps. Each getter of OracleRow fetches its cell once through the virtual `cell`, passes a
 * fetch error on unchanged, then goes by the kind, which tells where in the cell the value lies.
 * Integers and timestamps that arrive as text go through two public parsers; they answer bad text
 * with an empty optional, which the getters turn into a message. Results are copies, so they
 * outlive the cell's short-lived `bytes`.
 */
#include "engine/connectors/databases/oracle/client.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

namespace sorbel {

namespace {

// The result is a view into the caller's storage and lives only as long as that.
std::string_view ora_trim_ascii(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  return t;
}

std::string ora_kind_text(OracleNativeKind k) {
  switch (k) {
    case OracleNativeKind::Null: return "NULL";
    case OracleNativeKind::Int64: return "an integer";
    case OracleNativeKind::UInt64: return "an unsigned integer";
    case OracleNativeKind::Float32: return "a BINARY_FLOAT";
    case OracleNativeKind::Float64: return "a BINARY_DOUBLE";
    case OracleNativeKind::Text: return "text";
    case OracleNativeKind::NumberText: return "a NUMBER";
    case OracleNativeKind::Raw: return "raw bytes";
    case OracleNativeKind::Timestamp: return "a date";
    case OracleNativeKind::Clob: return "a CLOB";
    case OracleNativeKind::Blob: return "a BLOB";
    case OracleNativeKind::Interval: return "an interval";
    case OracleNativeKind::Other: return "a value of another type";
  }
  return "a value";
}

std::unexpected<std::string> ora_cannot_convert(const OracleCell& c, std::string_view what) {
  return std::unexpected("cannot convert " + ora_kind_text(c.kind) + " to " + std::string(what));
}

bool ora_is_textual(OracleNativeKind k) {
  return k == OracleNativeKind::Text || k == OracleNativeKind::NumberText || k == OracleNativeKind::Clob ||
         k == OracleNativeKind::Interval || k == OracleNativeKind::Other;
}

// Unsigned decimal ora_fixed_digits, exactly `n` of them.
bool ora_fixed_digits(std::string_view t, std::size_t n, unsigned& out) {
  // The length check also bounds the number: callers ask for at most four digits, so 9999 is the
  // largest. On false `out` may hold a partial value, 12 after "12x4", and must not be used.
  if (t.size() != n) return false;
  out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::string_view oracle_type_name(OracleType type) {
  switch (type) {
    case OracleType::Varchar2: return "VARCHAR2";
    case OracleType::NVarchar2: return "NVARCHAR2";
    case OracleType::Char: return "CHAR";
    case OracleType::NChar: return "NCHAR";
    case OracleType::Number: return "NUMBER";
    case OracleType::Float: return "FLOAT";
    case OracleType::BinaryFloat: return "BINARY_FLOAT";
    case OracleType::BinaryDouble: return "BINARY_DOUBLE";
    case OracleType::Date: return "DATE";
    case OracleType::Timestamp: return "TIMESTAMP";
    case OracleType::TimestampTz: return "TIMESTAMP WITH TIME ZONE";
    case OracleType::TimestampLtz: return "TIMESTAMP WITH LOCAL TIME ZONE";
    case OracleType::IntervalYm: return "INTERVAL YEAR TO MONTH";
    case OracleType::IntervalDs: return "INTERVAL DAY TO SECOND";
    case OracleType::Raw: return "RAW";
    case OracleType::LongRaw: return "LONG RAW";
    case OracleType::Long: return "LONG";
    case OracleType::Clob: return "CLOB";
    case OracleType::NClob: return "NCLOB";
    case OracleType::Blob: return "BLOB";
    case OracleType::Bfile: return "BFILE";
    case OracleType::RowId: return "ROWID";
    case OracleType::RefCursor: return "REF CURSOR";
    case OracleType::Boolean: return "BOOLEAN";
    case OracleType::Json: return "JSON";
    case OracleType::Object: return "OBJECT";
    case OracleType::Other: return "OTHER";
  }
  return "OTHER";
}

std::optional<std::int64_t> oracle_integer_text(std::string_view text) {
  text = ora_trim_ascii(text);
  // from_chars takes a leading minus but no plus. Dropping the plus may leave nothing, as for a
  // lone "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "12.5" ends at the point and is
  // refused. 9223372036854775808, one past the largest value, sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads by position, so every part needs its full width: "2024-1-5 10:00:00" is refused. Only
// digits are checked, not ranges, and month 13 passes.
std::optional<OracleTimestampParts> oracle_timestamp_text(std::string_view text) {
  text = ora_trim_ascii(text);
  // YYYY-MM-DD HH:MI:SS
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  OracleTimestampParts p;
  unsigned year = 0;
  if (!ora_fixed_digits(text.substr(0, 4), 4, year) || !ora_fixed_digits(text.substr(5, 2), 2, p.month) ||
      !ora_fixed_digits(text.substr(8, 2), 2, p.day) || !ora_fixed_digits(text.substr(11, 2), 2, p.hour) ||
      !ora_fixed_digits(text.substr(14, 2), 2, p.minute) || !ora_fixed_digits(text.substr(17, 2), 2, p.second))
    return std::nullopt;
  p.year = static_cast<int>(year);
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    std::uint32_t ns = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // Digits past the ninth are consumed but add nothing, which keeps `ns` below a billion and
      // within 32 bits.
      if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(rest[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" gives ns = 5 and n = 1, and eight
    // multiplications make it 500000000.
    for (std::size_t k = n; k < 9; ++k) ns *= 10;
    p.nanosecond = ns;
    rest.remove_prefix(n);
  }
  // Whatever follows a blank is ignored, so " +02:00" is dropped without shifting the hour. Text
  // joined directly to the time, such as "Z", is refused.
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  return p;
}

// NULL is an error here, not zero: it ends in the default branch. A caller that expects NULLs has
// to look at the kind through `cell` first.
std::expected<std::int64_t, std::string> OracleRow::as_i64(std::size_t column) {
  auto c = cell(column);
  if (!c) return std::unexpected(c.error());
  switch (c->kind) {
    case OracleNativeKind::Int64: return c->i64;
    case OracleNativeKind::UInt64:
      if (c->u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(std::string("the value does not fit a 64-bit integer"));
      return static_cast<std::int64_t>(c->u64);
    case OracleNativeKind::Float32:
    case OracleNativeKind::Float64: {
      const double d = c->kind == OracleNativeKind::Float32 ? c->f32 : c->f64;
      // Both literals are 2^63 in magnitude: -2^63 is a valid int64 and passes, +2^63 is one too
      // large and fails. 3.0 passes, 3.5 fails at trunc. The test must precede the cast, which is
      // undefined for NaN and values out of range.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return std::unexpected(std::string("the value is not a 64-bit integer"));
      return static_cast<std::int64_t>(d);
    }
    case OracleNativeKind::Text:
    case OracleNativeKind::NumberText:
      if (auto v = oracle_integer_text(c->bytes)) return *v;
      return std::unexpected("'" + std::string(c->bytes) + "' is not a 64-bit integer");
    default: return ora_cannot_convert(*c, "an integer");
  }
}

std::expected<double, std::string> OracleRow::as_f64(std::size_t column) {
  auto c = cell(column);
  if (!c) return std::unexpected(c.error());
  switch (c->kind) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
    case OracleNativeKind::Int64: return static_cast<double>(c->i64);
    case OracleNativeKind::UInt64: return static_cast<double>(c->u64);
    case OracleNativeKind::Float32: return static_cast<double>(c->f32);
    case OracleNativeKind::Float64: return c->f64;
    case OracleNativeKind::Text:
    case OracleNativeKind::NumberText:
    case OracleNativeKind::Clob: {
      std::string_view t = ora_trim_ascii(c->bytes);
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      double v = 0;
      // from_chars ignores the locale, so the decimal point is "." on every host, and exponents
      // such as 1E+40 are read.
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        return std::unexpected("'" + std::string(c->bytes) + "' is not a number");
      return v;
    }
    default: return ora_cannot_convert(*c, "a number");
  }
}

std::expected<std::string, std::string> OracleRow::as_text(std::size_t column) {
  auto c = cell(column);
  if (!c) return std::unexpected(c.error());
  switch (c->kind) {
    // NULL and an empty value both give an empty string, here and in as_bytes; only `cell` tells
    // them apart.
    case OracleNativeKind::Null: return std::string();
    case OracleNativeKind::Int64: return std::to_string(c->i64);
    case OracleNativeKind::UInt64: return std::to_string(c->u64);
    case OracleNativeKind::Float32:
    case OracleNativeKind::Float64: {
      char buf[64];
      // to_chars writes the shortest text that reads back as the same value. The float overload
      // matters: 0.1f gives "0.1", but widened to double it would give 0.10000000149011612.
      auto [end, ec] = c->kind == OracleNativeKind::Float32 ? std::to_chars(buf, buf + sizeof buf, c->f32)
                                                            : std::to_chars(buf, buf + sizeof buf, c->f64);
      return std::string(buf, ec == std::errc() ? end : buf);
    }
    case OracleNativeKind::Timestamp: {
      const OracleTimestampParts& p = c->timestamp;
      char buf[48];
      // The fraction has six digits and is cut, not rounded: 123456789 nanoseconds print as
      // .123456.
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%06u", p.year, p.month, p.day, p.hour, p.minute,
                    p.second, p.nanosecond / 1000);
      return std::string(buf);
    }
    case OracleNativeKind::Raw:
    case OracleNativeKind::Blob: {
      static const char* hex = "0123456789ABCDEF";
      std::string out;
      for (unsigned char b : c->bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
      }
      return out;
    }
    default: return std::string(c->bytes);
  }
}

std::expected<std::string, std::string> OracleRow::as_bytes(std::size_t column) {
  auto c = cell(column);
  if (!c) return std::unexpected(c.error());
  if (c->kind == OracleNativeKind::Null) return std::string();
  // Integers, floats and timestamps are refused because their value lies in other members of the
  // cell, not in `bytes`.
  if (c->kind == OracleNativeKind::Raw || c->kind == OracleNativeKind::Blob || ora_is_textual(c->kind))
    return std::string(c->bytes);
  return ora_cannot_convert(*c, "bytes");
}

std::expected<OracleTimestampParts, std::string> OracleRow::as_timestamp(std::size_t column) {
  auto c = cell(column);
  if (!c) return std::unexpected(c.error());
  if (c->kind == OracleNativeKind::Timestamp) return c->timestamp;
  // The parser expects the layout that run_oracle_export_job sets on its session; text in another
  // layout ends in the error below.
  if (c->kind == OracleNativeKind::Text || c->kind == OracleNativeKind::Clob) {
    if (auto p = oracle_timestamp_text(c->bytes)) return *p;
    return std::unexpected("ORA-01861: literal does not match format string ('" + std::string(c->bytes) + "')");
  }
  return ora_cannot_convert(*c, "a timestamp");
}

}  // namespace sorbel
