#pragma once
// The copy format `sorbel_xlsx` of our `duckdb` program: writes an xlsx workbook as DuckDB's excel
// extension writes COPY ... (FORMAT 'xlsx') (options HEADER, SHEET, SHEET_ROW_LIMIT), each value
// as the workbook reads it back (sheet_writer.h): numbers as numbers, dates and times as serial
// numbers with a date or time format, booleans as boolean cells, everything else as text. A value
// the workbook would hold as something else (an integer beyond 2^53, NaN, a date before
// 1900-03-01, digits below the millisecond, a text past 32,767 characters) fails the write, naming
// its column and row. Its input is one STRUCT column, one value per row, whose field names head
// the columns: the C interface does not give a copy format its input's column names.

#include "duckdb-shell/functions/capi_functions.h"

namespace sorbel {

bool register_xlsx_write_function(duckdb_connection connection);

}  // namespace sorbel
