#include "engine/connectors/databases/postgres/types.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/text.h"

namespace sorbel {

namespace {

enum class Carry { Cast, Dated, Text, AsVarchar, Padded, Hex, Interval, JsonArray, DatedArray, NumericArray };

struct ReadType {
  std::uint32_t oid;
  std::string_view duckdb;  // empty: numeric, decided by the modifier
  Carry carry;
};

// The built-in types by OID (fixed by PostgreSQL's catalog), with their array types.
constexpr ReadType kReadTypes[] = {
    {16, "BOOLEAN", Carry::Cast},
    {17, "BLOB", Carry::Hex},
    {18, "VARCHAR", Carry::Text},
    {19, "VARCHAR", Carry::Text},
    {20, "BIGINT", Carry::Cast},
    {21, "SMALLINT", Carry::Cast},
    {23, "INTEGER", Carry::Cast},
    {25, "VARCHAR", Carry::Text},
    {26, "UINTEGER", Carry::Cast},
    {114, "JSON", Carry::Cast},
    {142, "VARCHAR", Carry::Text},
    {700, "FLOAT", Carry::Cast},
    {701, "DOUBLE", Carry::Cast},
    {1042, "VARCHAR", Carry::Padded},
    {1043, "VARCHAR", Carry::Text},
    {1082, "DATE", Carry::Dated},
    {1083, "TIME", Carry::Cast},
    {1114, "TIMESTAMP", Carry::Dated},
    {1184, "TIMESTAMP WITH TIME ZONE", Carry::Dated},
    {1186, "INTERVAL", Carry::Interval},
    {1266, "TIME WITH TIME ZONE", Carry::Cast},
    {1700, "", Carry::Cast},
    {2950, "UUID", Carry::Cast},
    {3802, "JSON", Carry::Cast},
    // Arrays, as JSON the server makes and DuckDB casts to a list.
    {1000, "BOOLEAN[]", Carry::JsonArray},
    {1005, "SMALLINT[]", Carry::JsonArray},
    {1007, "INTEGER[]", Carry::JsonArray},
    {1016, "BIGINT[]", Carry::JsonArray},
    {1009, "VARCHAR[]", Carry::JsonArray},
    {1014, "VARCHAR[]", Carry::JsonArray},
    {1015, "VARCHAR[]", Carry::JsonArray},
    {1021, "FLOAT[]", Carry::JsonArray},
    {1022, "DOUBLE[]", Carry::JsonArray},
    {1231, "[]", Carry::NumericArray},
    {1182, "DATE[]", Carry::DatedArray},
    {1115, "TIMESTAMP[]", Carry::DatedArray},
    {1185, "TIMESTAMP WITH TIME ZONE[]", Carry::DatedArray},
    {2951, "UUID[]", Carry::JsonArray},
    {199, "JSON[]", Carry::JsonArray},
    {3807, "JSON[]", Carry::JsonArray},
};

// numeric(p,s) keeps its precision up to DuckDB's 38 digits; a wider or unconstrained numeric
// has none here (its values decide: a DOUBLE, as the extension reads it, would round them).
std::optional<std::string> numeric_type(int modifier) {
  if (modifier < 4) return std::nullopt;
  const int packed = modifier - 4;
  const int precision = (packed >> 16) & 0xFFFF;
  const int scale = packed & 0xFFFF;
  if (precision < 1 || precision > 38 || scale > precision) return std::nullopt;
  return fmt::format("DECIMAL({},{})", precision, scale);
}

// The DECIMAL of a wide or unconstrained numeric that returns no values: the declared scale
// where there is one, else DuckDB's own default.
std::string numeric_when_empty(int modifier) {
  if (modifier < 4) return "DECIMAL(18,3)";
  const int scale = std::min((modifier - 4) & 0xFFFF, 38);
  return fmt::format("DECIMAL(38,{})", scale);
}

// The server writes a day before year 1 as "0044-03-15 BC", a time and zone (in JSON after a
// "T") before the marker; DuckDB reads "0044-03-15 (BC) 12:00:00+00", and takes "0044-03-15 BC"
// for a day of year 44 AD. `text` is the text's expression.
std::string bc_read(std::string_view text) {
  return fmt::format(
      "CASE WHEN ends_with({0}, ' BC') THEN regexp_replace({0}, '^(\\d+-\\d\\d-\\d\\d)[T ]?(.*) BC$', "
      "'\\1 (BC) \\2') ELSE {0} END",
      text);
}

// The read of a JSON array of dates or times: each text (at every level of a list of `depth`
// levels) made readable by bc_read.
std::string bc_read_lists(std::string_view lists, int depth) {
  const std::string x = fmt::format("sorbel_x{}", depth);
  const std::string item = depth > 1 ? bc_read_lists(x, depth - 1) : bc_read(x);
  return fmt::format("list_transform({}, {} -> {})", lists, x, item);
}

int list_depth(std::string_view type) {
  int depth = 0;
  while (type.ends_with("[]")) {
    type.remove_suffix(2);
    ++depth;
  }
  return depth;
}

PgReadColumn read_plan(std::string_view name, std::string type, Carry carry) {
  PgReadColumn out;
  out.name = std::string(name);
  out.server_text = "{}";
  // The value expressions are formatted once more, with the text's column for {} or {0}.
  switch (carry) {
    case Carry::Cast: out.duckdb_value = fmt::format("CAST({{}} AS {})", type); break;
    case Carry::Dated: out.duckdb_value = fmt::format("CAST({} AS {})", bc_read("{0}"), type); break;
    case Carry::DatedArray: {
      const int depth = list_depth(type);
      std::string texts = "VARCHAR";
      for (int i = 0; i < depth; ++i) texts += "[]";
      out.server_text = "array_to_json({})::text";
      out.duckdb_value = fmt::format("CAST({} AS {})", bc_read_lists(fmt::format("CAST(CAST({{0}} AS JSON) AS {})", texts), depth),
                                     type);
      break;
    }
    case Carry::AsVarchar:
      // The server's cast to varchar, as the extension reads a type it has no mapping for.
      out.server_text = "{}::varchar";
      out.duckdb_value = "{}";
      break;
    case Carry::Text: out.duckdb_value = "{}"; break;
    case Carry::Padded:
      // character(n) without its padding, as the extension reads it (the cast to text drops it).
      out.server_text = "{}::text";
      out.duckdb_value = "{}";
      break;
    case Carry::Hex:
      out.server_text = "encode({}, 'hex')";
      out.duckdb_value = "unhex({})";
      break;
    case Carry::Interval:
      // Months, days and microseconds are the interval's own three fields: DuckDB reads this
      // form exactly, whatever the server's IntervalStyle.
      out.server_text =
          "((extract(year from {0}) * 12 + extract(month from {0}))::bigint)::text || ' months ' || "
          "(extract(day from {0})::bigint)::text || ' days ' || ((extract(hour from {0}) * 3600000000 + "
          "extract(minute from {0}) * 60000000 + extract(microseconds from {0}))::bigint)::text || ' microseconds'";
      out.duckdb_value = "CAST({} AS INTERVAL)";
      break;
    case Carry::JsonArray:
      out.server_text = "array_to_json({})::text";
      out.duckdb_value = fmt::format("CAST(CAST({{}} AS JSON) AS {})", type);
      break;
    case Carry::NumericArray: {
      // The elements as the server's texts: DuckDB reads a JSON number as a double first, which
      // rounds (or refuses) a decimal of more than 15 digits.
      const int depth = list_depth(type);
      std::string texts = "VARCHAR";
      for (int i = 0; i < depth; ++i) texts += "[]";
      out.server_text = "array_to_json({}::text[])::text";
      out.duckdb_value = fmt::format("CAST(CAST(CAST({{}} AS JSON) AS {}) AS {})", texts, type);
      out.list_depth = depth;
      break;
    }
  }
  out.duckdb_type = std::move(type);
  return out;
}

}  // namespace

std::optional<PgReadColumn> pg_read_column(std::string_view name, std::uint32_t oid, int modifier, int dimensions) {
  for (const ReadType& t : kReadTypes) {
    if (t.oid != oid) continue;
    // numeric and numeric[] take their precision from the modifier, or from their values.
    const bool numeric = t.duckdb.empty() || t.duckdb == "[]";
    const std::optional<std::string> declared = numeric ? numeric_type(modifier) : std::nullopt;
    std::string type = numeric ? declared.value_or("DECIMAL(38,0)") + std::string(t.duckdb) : std::string(t.duckdb);
    if (t.carry == Carry::JsonArray || t.carry == Carry::DatedArray || t.carry == Carry::NumericArray)
      for (int i = 1; i < dimensions; ++i) type += "[]";
    PgReadColumn out = read_plan(name, std::move(type), t.carry);
    if (numeric && !declared) out.decimal_when_empty = numeric_when_empty(modifier);
    return out;
  }
  return std::nullopt;
}

void pg_settle_decimal(PgReadColumn& column, std::string_view decimal) {
  std::string type(decimal);
  std::string texts = "VARCHAR";
  for (int i = 0; i < column.list_depth; ++i) {
    type += "[]";
    texts += "[]";
  }
  column.duckdb_value = column.list_depth > 0
                            ? fmt::format("CAST(CAST(CAST({{}} AS JSON) AS {}) AS {})", texts, type)
                            : fmt::format("CAST({{}} AS {})", type);
  column.duckdb_type = std::move(type);
  column.decimal_when_empty.reset();
}

bool pg_array_column(std::uint32_t oid) {
  for (const ReadType& t : kReadTypes)
    if (t.oid == oid)
      return t.carry == Carry::JsonArray || t.carry == Carry::DatedArray || t.carry == Carry::NumericArray;
  return false;
}

std::optional<PgReadColumn> pg_read_named_column(std::string_view name, std::string_view type_name,
                                                 std::string_view type_type, std::string_view category) {
  if (type_type == "e") return read_plan(name, "VARCHAR", Carry::Text);
  if (type_name == "vector" || type_name.starts_with("vector(")) return read_plan(name, "FLOAT[]", Carry::Cast);
  // Arrays, geometric types and composite types the extension reads as lists and structs, which
  // the layer does not build; every other type (network addresses, money, bit strings, ranges,
  // domains ...) it reads as the server's text.
  if (category == "A" || category == "G" || type_type == "c") return std::nullopt;
  return read_plan(name, "VARCHAR", Carry::AsVarchar);
}

namespace {

struct WriteType {
  std::string_view duckdb;
  std::string_view server;
};

constexpr WriteType kWriteTypes[] = {
    {"BOOLEAN", "boolean"},
    {"TINYINT", "smallint"},
    {"UTINYINT", "smallint"},
    {"SMALLINT", "smallint"},
    {"USMALLINT", "integer"},
    {"INTEGER", "integer"},
    {"UINTEGER", "bigint"},
    {"BIGINT", "bigint"},
    {"UBIGINT", "numeric(20,0)"},
    {"HUGEINT", "numeric(39,0)"},
    {"UHUGEINT", "numeric(39,0)"},
    {"FLOAT", "real"},
    {"DOUBLE", "double precision"},
    {"VARCHAR", "text"},
    {"BLOB", "bytea"},
    {"DATE", "date"},
    {"TIME", "time"},
    {"TIME WITH TIME ZONE", "timetz"},
    {"TIMESTAMP", "timestamp"},
    {"TIMESTAMP_S", "timestamp"},
    {"TIMESTAMP_MS", "timestamp"},
    {"TIMESTAMP_NS", "timestamp"},
    {"TIMESTAMP WITH TIME ZONE", "timestamptz"},
    {"INTERVAL", "interval"},
    {"UUID", "uuid"},
    {"JSON", "json"},
};

std::optional<std::string> server_scalar(std::string_view duckdb) {
  for (const WriteType& t : kWriteTypes)
    if (t.duckdb == duckdb) return std::string(t.server);
  if (duckdb.starts_with("DECIMAL(") && duckdb.ends_with(")"))
    return fmt::format("numeric{}", duckdb.substr(std::string_view("DECIMAL").size()));
  if (duckdb.starts_with("VARCHAR")) return std::string("text");
  return std::nullopt;
}

bool dated(std::string_view duckdb) { return duckdb == "DATE" || duckdb.starts_with("TIMESTAMP"); }

// The text PostgreSQL reads for a DuckDB value of `duckdb` type ({0}), or none where DuckDB's own
// text is that text. DuckDB writes a day before year 1 as "0044-03-15 (BC)", its time and zone
// after the marker; PostgreSQL reads "0044-03-15 BC" with the marker last. Bytes go as \x hex.
std::optional<std::string> server_input_text(std::string_view duckdb) {
  if (duckdb == "BLOB") return std::string("'\\x' || hex({0})");
  if (dated(duckdb))
    return std::string(
        "CASE WHEN contains(CAST({0} AS VARCHAR), ' (BC)') THEN replace(CAST({0} AS VARCHAR), ' (BC)', '') || ' BC' "
        "ELSE CAST({0} AS VARCHAR) END");
  return std::nullopt;
}

// An array literal of the list `value` ({0} or a lambda's variable; `depth` levels of lists around elements of `element`
// type): every element quoted (its quotes and backslashes escaped), NULL elements as NULL, which
// PostgreSQL's array input reads for any element type; a nested list is a sub-array.
std::string array_literal(std::string_view value, std::string_view element, int depth) {
  const std::string x = fmt::format("sorbel_x{}", depth);
  std::string item;
  if (depth > 1) {
    item = fmt::format("coalesce({}, 'NULL')", array_literal(x, element, depth - 1));
  } else {
    const std::string text = fmt::format(fmt::runtime(server_input_text(element).value_or("CAST({0} AS VARCHAR)")), x);
    item = fmt::format("coalesce('\"' || replace(replace({}, '\\', '\\\\'), '\"', '\\\"') || '\"', 'NULL')", text);
  }
  // The braces are doubled: the caller formats the whole text once more with the column for {0}.
  return fmt::format("'{{{{' || array_to_string(list_transform({}, {} -> {}), ',') || '}}}}'", value, x, item);
}

}  // namespace

std::optional<PgWriteColumn> pg_write_column(std::string_view name, std::string_view duckdb_type) {
  PgWriteColumn out;
  out.name = std::string(name);
  std::string type = ascii_upper(trim_view(duckdb_type));
  int depth = 0;
  while (type.ends_with("[]")) {
    type.resize(type.size() - 2);
    ++depth;
  }
  auto server = server_scalar(type);
  if (!server || type.ends_with("]") || (depth > 0 && type == "BLOB")) return std::nullopt;
  out.server_type = *server;
  for (int i = 0; i < depth; ++i) out.server_type += "[]";
  if (depth > 0) {
    out.duckdb_text = array_literal("{0}", type, depth);
    return out;
  }
  out.duckdb_text = server_input_text(type).value_or("{0}");
  // COPY's CSV reads a line holding only \. as the end of the data unless the value is quoted.
  out.quoted = *server == "text" || *server == "json";
  return out;
}

}  // namespace sorbel
