#include "engine/exec/duckdb/describe_rows.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

ColumnType duckdb_type_to_column_type(std::string_view type_name) {
  std::string t = ascii_upper(type_name);
  if (std::size_t paren = t.find('('); paren != std::string::npos) t.resize(paren);
  std::string_view k = trim_view(t);
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), k) != names.end();
  };
  if (in({"BOOLEAN", "BOOL"})) return ColumnType::Bool;
  if (in({"TINYINT", "SMALLINT", "INTEGER", "INT", "INT4", "INT2", "UTINYINT", "USMALLINT", "UINTEGER"}))
    return ColumnType::Int32;
  if (in({"BIGINT", "INT8", "HUGEINT", "UBIGINT"})) return ColumnType::Int64;
  if (in({"REAL", "FLOAT", "FLOAT4"})) return ColumnType::Float32;
  if (in({"DOUBLE", "FLOAT8"})) return ColumnType::Float64;
  if (in({"DECIMAL", "NUMERIC"})) return ColumnType::Decimal;
  if (k == "DATE") return ColumnType::Date;
  if (k == "TIME") return ColumnType::Time;
  if (in({"TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMP_US", "TIMESTAMPTZ",
          "TIMESTAMP WITH TIME ZONE"}))
    return ColumnType::Timestamp;
  if (in({"JSON", "MAP", "STRUCT", "LIST", "ARRAY"})) return ColumnType::Json;
  if (in({"BLOB", "VARBINARY"})) return ColumnType::Binary;
  if (k == "GEOMETRY") return ColumnType::Geometry;
  return ColumnType::String;
}

std::vector<Column> describe_rows_to_columns(const std::vector<JsonValue>& rows) {
  std::vector<Column> out;
  for (const JsonValue& row : rows) {
    if (!row->is_object()) continue;
    auto name = row->find("column_name");
    if (name == row->end() || !name->is_string()) continue;
    Column c;
    c.name = name->get<std::string>();
    auto type = row->find("column_type");
    c.type = duckdb_type_to_column_type(type != row->end() && type->is_string()
                                            ? type->get_ref<const std::string&>()
                                            : std::string("VARCHAR"));
    // A decimal keeps its digits: DECIMAL(38,2) is "decimal(38,2)", never DuckDB's (18,3).
    if (c.type == ColumnType::Decimal && type != row->end() && type->is_string())
      if (auto decimal = decimal_type_from_text(type->get_ref<const std::string&>(), nullptr))
        c.decimal = decimal->decimal;
    auto null = row->find("null");
    c.nullable = !(null != row->end() && null->is_string() && null->get_ref<const std::string&>() == "NO");
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace sorbel
