#pragma once
// `sorbel_read_xlsx(path, sheet =, header =, all_varchar =, ignore_errors =, range =,
// stop_at_empty =, empty_as_varchar =)`: a table function of our `duckdb` program that reads an
// xlsx sheet the way DuckDB's excel extension reads it with read_xlsx (same options, column
// names and types), for machines where that extension cannot be loaded.

#include "duckdb-shell/functions/capi_functions.h"

namespace sorbel {

// Registers the function on the connection; false when DuckDB refused it.
bool register_xlsx_read_function(duckdb_connection connection);

}  // namespace sorbel
