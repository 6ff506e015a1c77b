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
    out.select_list += fmt::format("TRY_CAST(NULLIF({}, '') AS {}) AS {}", name,
                                   duckdb_type_name(column.type), name);
  }
  return out;
}

}  // namespace sorbel
