#include "engine/exec/duckdb/describe_rows.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

ColumnType duckdb_type_to_column_type(std::string_view type_name) { return column_type_of_duckdb_type(type_name); }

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
