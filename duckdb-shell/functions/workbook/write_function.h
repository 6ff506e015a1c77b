#pragma once
// The copy format `sorbel_xlsx` of our `duckdb` program: writes an xlsx workbook the way DuckDB's
// excel extension writes COPY ... (FORMAT 'xlsx') (options HEADER, SHEET, SHEET_ROW_LIMIT; numbers
// as numbers, dates and times as serial numbers with a date or time format, booleans as 1 and 0
// shown as TRUE and FALSE, everything else as text), through libxlsxwriter in its constant-memory
// mode. Its input is one STRUCT column, one value per row, whose field names head the columns:
// the C interface does not give a copy format its input's column names.

#include "duckdb-shell/functions/capi_functions.h"

namespace sorbel {

bool register_xlsx_write_function(duckdb_connection connection);

}  // namespace sorbel
