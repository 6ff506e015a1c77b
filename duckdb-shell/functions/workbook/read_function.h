#pragma once
// `sorbel_read_xlsx(path, sheet =, header =, all_varchar =, ignore_errors =, range =,
// stop_at_empty =, empty_as_varchar =)`: a table function of our `duckdb` program that reads an
// xlsx sheet the way DuckDB's excel extension reads it with read_xlsx (same options, column
// names and types), for machines where that extension cannot be loaded; and
// `sorbel_workbook_timestamp(text)`: the instant a cell's serial text stands for in the 1900 date
// system (NULL for a text that is no serial and for the phantom 29 February 1900), read from
// its digits rather than from the nearest double.

#include "duckdb-shell/functions/capi_functions.h"

namespace sorbel {

// Registers both functions on the connection; false when DuckDB refused it.
bool register_xlsx_read_function(duckdb_connection connection);

}  // namespace sorbel
