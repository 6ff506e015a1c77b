#pragma once
// The columns DuckDB's DESCRIBE reports, as the pipeline document's column records: read by the
// stage previews of a run and by the SQL tooling's checks and schema probes alike.

#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The columns of DuckDB DESCRIBE rows (objects with column_name, column_type, null); rows
// without a text column_name are skipped.
std::vector<Column> describe_rows_to_columns(const std::vector<JsonValue>& rows);
// The column type of a DuckDB type name ("DECIMAL(18,3)" -> decimal, unknown -> string).
ColumnType duckdb_type_to_column_type(std::string_view type_name);

}  // namespace sorbel
