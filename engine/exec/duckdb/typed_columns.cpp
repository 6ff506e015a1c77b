#include "engine/exec/duckdb/typed_columns.h"

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/readers/csv_options.h"

namespace sorbel {

TypedColumnSql typed_column_sql(const std::vector<Column>& columns) {
  TypedColumnSql out;
  for (const Column& column : columns) {
    if (!out.read_map.empty()) {
      out.read_map += ", ";
      out.select_list += ", ";
    }
    out.read_map += fmt::format("'{}': 'VARCHAR'", escape_sql_literal(column.name));
    std::string name = quote_ident(column.name);
    if (column.type == ColumnType::Decimal) {
      // A text that is no number stays NULL, as for every type; a number the column's DECIMAL
      // would round or cannot hold fails the load naming the column.
      out.select_list += fmt::format("CASE WHEN TRY_CAST(trim({0}) AS DOUBLE) IS NULL THEN NULL ELSE {1} END AS {0}",
                                     name, decimal_from_text_sql(name, column, "", false));
      continue;
    }
    out.select_list += fmt::format("TRY_CAST(NULLIF({}, '') AS {}) AS {}", name,
                                   duckdb_type_name(column.type), name);
  }
  return out;
}

}  // namespace sorbel
