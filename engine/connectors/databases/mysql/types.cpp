#include "engine/connectors/databases/mysql/types.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/connectors/databases/mysql/client.h"

namespace sorbel {

namespace {

// libmariadb's enum_field_types and field flags (mysql_com.h), fixed by the protocol.
enum MyFieldType : int {
  kMyDecimal = 0, kMyTiny = 1, kMyShort = 2, kMyLong = 3, kMyFloat = 4, kMyDouble = 5, kMyNull = 6, kMyTimestamp = 7,
  kMyLongLong = 8, kMyInt24 = 9, kMyDate = 10, kMyTime = 11, kMyDateTime = 12, kMyYear = 13, kMyNewDate = 14, kMyVarchar = 15,
  kMyBit = 16, kMyTimestamp2 = 17, kMyDateTime2 = 18, kMyTime2 = 19, kMyJson = 245, kMyNewDecimal = 246, kMyEnum = 247,
  kMySet = 248, kMyTinyBlob = 249, kMyMediumBlob = 250, kMyLongBlob = 251, kMyBlob = 252, kMyVarString = 253, kMyString = 254,
  kMyGeometry = 255,
};
constexpr unsigned kMyUnsignedFlag = 32;
constexpr unsigned kMyBinaryCharset = 63;

MyReadColumn my_plan(const MyField& f, std::string type, std::string value, std::string server = "{}") {
  return MyReadColumn{f.name, std::move(type), std::move(server), std::move(value)};
}

MyReadColumn my_cast(const MyField& f, std::string type) {
  std::string value = fmt::format("CAST({{}} AS {})", type);
  return my_plan(f, std::move(type), std::move(value));
}

MyReadColumn my_integer(const MyField& f, std::string_view signed_type, std::string_view unsigned_type) {
  return my_cast(f, std::string((f.flags & kMyUnsignedFlag) != 0 ? unsigned_type : signed_type));
}

}  // namespace

std::optional<MyReadColumn> my_read_column(const MyField& f) {
  const bool is_unsigned = (f.flags & kMyUnsignedFlag) != 0;
  switch (f.type) {
    case kMyTiny:
      if (f.length == 1 && !is_unsigned) return my_plan(f, "BOOLEAN", "CAST(CAST({} AS TINYINT) AS BOOLEAN)");
      return my_integer(f, "TINYINT", "UTINYINT");
    case kMyShort: return my_integer(f, "SMALLINT", "USMALLINT");
    case kMyInt24:
    case kMyLong: return my_integer(f, "INTEGER", "UINTEGER");
    case kMyLongLong: return my_integer(f, "BIGINT", "UBIGINT");
    // A FLOAT's text has six digits (1.0000001 reads as 1): its double's text holds the exact
    // value, which the cast to FLOAT gives back unchanged.
    case kMyFloat: return my_plan(f, "FLOAT", "CAST({} AS FLOAT)", "CAST({} AS DOUBLE)");
    case kMyDouble: return my_cast(f, "DOUBLE");
    case kMyDecimal:
    case kMyNewDecimal: {
      // The display length counts the point and the sign.
      const long precision =
          static_cast<long>(f.length) - (f.decimals > 0 ? 1 : 0) - (is_unsigned ? 0 : 1);
      if (precision > 38) {
        // A DOUBLE would round its values: they decide its DECIMAL.
        MyReadColumn out = my_cast(f, "DECIMAL(38,0)");
        out.decimal_when_empty = fmt::format("DECIMAL(38,{})", std::min<unsigned>(f.decimals, 38));
        return out;
      }
      if (precision < 1 || f.decimals > static_cast<unsigned>(precision)) return my_cast(f, "DOUBLE");
      return my_cast(f, fmt::format("DECIMAL({},{})", precision, f.decimals));
    }
    case kMyDate:
    case kMyNewDate: return my_cast(f, "DATE");
    case kMyTime:
    case kMyTime2: return my_cast(f, "TIME");
    case kMyDateTime:
    case kMyDateTime2: return my_cast(f, "TIMESTAMP");
    case kMyTimestamp:
    case kMyTimestamp2:
      return my_plan(f, "TIMESTAMP WITH TIME ZONE", "CAST({} || '+00' AS TIMESTAMP WITH TIME ZONE)");
    case kMyYear: return my_cast(f, "INTEGER");
    case kMyBit:
      if (f.length == 1) return my_plan(f, "BOOLEAN", "CAST(CAST({} AS TINYINT) AS BOOLEAN)", "{} + 0");
      return my_plan(f, "BLOB", "unhex({})", "HEX({})");
    case kMyJson: return my_cast(f, "JSON");
    case kMyNull:
    case kMyEnum:
    case kMySet: return my_plan(f, "VARCHAR", "{}");
    case kMyVarchar:
    case kMyVarString:
    case kMyString:
    case kMyTinyBlob:
    case kMyMediumBlob:
    case kMyLongBlob:
    case kMyBlob:
      if (f.charset == kMyBinaryCharset) return my_plan(f, "BLOB", "unhex({})", "HEX({})");
      return my_plan(f, "VARCHAR", "{}");
    default: return std::nullopt;
  }
}

std::string my_type_name(const MyField& f) {
  if (f.type == kMyGeometry) return "geometry";
  return fmt::format("type {}", f.type);
}

namespace {

struct MyWriteType {
  std::string_view duckdb;
  std::string_view server;
  std::string_view literal;  // {0}: the quoted column
};

// A text as a MySQL string literal: backslashes, quotes and line ends escaped, so that each row
// tuple stays on one line.
constexpr std::string_view kQuoted =
    "'''' || replace(replace(replace(replace(CAST({0} AS VARCHAR), '\\', '\\\\'), '''', '\\'''), chr(10), '\\n'), "
    "chr(13), '\\r') || ''''";

constexpr MyWriteType kMyWriteTypes[] = {
    // Both branches named: a NULL must reach the NULL of the coalesce below, not an ELSE.
    {"BOOLEAN", "boolean", "CASE WHEN {0} THEN '1' WHEN NOT {0} THEN '0' END"},
    {"TINYINT", "tinyint", "CAST({0} AS VARCHAR)"},
    {"UTINYINT", "tinyint unsigned", "CAST({0} AS VARCHAR)"},
    {"SMALLINT", "smallint", "CAST({0} AS VARCHAR)"},
    {"USMALLINT", "smallint unsigned", "CAST({0} AS VARCHAR)"},
    {"INTEGER", "int", "CAST({0} AS VARCHAR)"},
    {"UINTEGER", "int unsigned", "CAST({0} AS VARCHAR)"},
    {"BIGINT", "bigint", "CAST({0} AS VARCHAR)"},
    {"UBIGINT", "bigint unsigned", "CAST({0} AS VARCHAR)"},
    {"HUGEINT", "decimal(39,0)", "CAST({0} AS VARCHAR)"},
    {"UHUGEINT", "decimal(39,0) unsigned", "CAST({0} AS VARCHAR)"},
    // The FLOAT's exact double: the float's own shortest text may lie past its value (the
    // largest float prints as 3.4028235e+38, which the server refuses as out of range).
    {"FLOAT", "float", "CAST(CAST({0} AS DOUBLE) AS VARCHAR)"},
    {"DOUBLE", "double", "CAST({0} AS VARCHAR)"},
    {"DATE", "date", "'''' || CAST({0} AS VARCHAR) || ''''"},
    {"TIME", "time(6)", "'''' || CAST({0} AS VARCHAR) || ''''"},
    {"TIMESTAMP", "datetime(6)", "'''' || CAST({0} AS VARCHAR) || ''''"},
    {"TIMESTAMP_S", "datetime", "'''' || CAST(CAST({0} AS TIMESTAMP) AS VARCHAR) || ''''"},
    {"TIMESTAMP_MS", "datetime(3)", "'''' || CAST(CAST({0} AS TIMESTAMP) AS VARCHAR) || ''''"},
    {"TIMESTAMP_NS", "datetime(6)", "'''' || CAST(CAST({0} AS TIMESTAMP) AS VARCHAR) || ''''"},
    {"TIMESTAMP WITH TIME ZONE", "datetime(6)",
     "'''' || strftime(timezone('UTC', {0}), '%Y-%m-%d %H:%M:%S.%f') || ''''"},
    {"BLOB", "longblob", "'X''' || hex({0}) || ''''"},
    {"UUID", "char(36)", kQuoted},
    {"JSON", "json", kQuoted},
};

}  // namespace

std::optional<MyWriteColumn> my_write_column(std::string_view name, std::string_view duckdb_type) {
  const std::string type = ascii_upper(trim_view(duckdb_type));
  std::string server;
  std::string literal;
  for (const MyWriteType& t : kMyWriteTypes)
    if (t.duckdb == type) {
      server = std::string(t.server);
      literal = std::string(t.literal);
    }
  if (server.empty() && type.starts_with("DECIMAL(") && type.ends_with(")")) {
    server = fmt::format("decimal{}", type.substr(std::string_view("DECIMAL").size()));
    literal = "CAST({0} AS VARCHAR)";
  }
  if (server.empty() && (type == "VARCHAR" || (type.starts_with("VARCHAR(") && type.ends_with(")")))) {
    server = "longtext";
    literal = std::string(kQuoted);
  }
  if (server.empty()) return std::nullopt;
  const bool floating = type == "FLOAT" || type == "DOUBLE";
  return MyWriteColumn{std::string(name), std::move(server), fmt::format("coalesce({}, 'NULL')", literal), floating};
}

}  // namespace sorbel
