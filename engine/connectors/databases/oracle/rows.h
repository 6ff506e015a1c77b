#pragma once
// oracle_read_rows in its JSON form: the next row of an Oracle result as a JSON object keyed by
// column name, each value chosen by the column's Oracle type, for the source's row path.

#include <optional>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/oracle/client.h"
#include "engine/error.h"

namespace sorbel {

// The value of one cell by its column's type: NULL as null; RAW, LONG RAW and BLOB as standard
// Base64; BINARY_FLOAT and BINARY_DOUBLE as numbers when finite, else text ("Inf", "Nan");
// NUMBER(p, 0) as an integer when it fits 64 bits, else its text; other NUMBER and FLOAT values
// as an integer, as a float when they have fewer than 16 significant digits, else as text;
// DATE and TIMESTAMP in the session layouts; everything else as text.
// Error: the client's text when the cell cannot be read, or when its text is not UTF-8.
std::expected<Json, std::string> oracle_cell_json(OracleRow& row, std::size_t column, const OracleColumn& type);

// The next row, none at the end. Errors, Query: "oracle row: {fetch error}" and, for a cell the
// client cannot deliver, "oracle row: column {k} ({name}): {error}" (k one-based): such a cell
// fails the read rather than landing as a null nobody asked for.
Result<std::optional<Json>> oracle_read_json_row(OracleResultSet& rows);

}  // namespace sorbel
