#pragma once
// The SQL type of an incremental watermark. The type ends up after AS in the CAST of every
// later run's filter, so it is never copied from a state file or a command line into SQL: it is
// matched against the DuckDB type names a watermark can hold, and the SQL gets the name from
// that list.

#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// The type's DuckDB name as the filter writes it: one of watermark_type_choices(), matched
// without regard to ASCII case or the blanks around and between its words, or one of DuckDB's
// own aliases of those names (INT, TEXT, TIMESTAMPTZ, NUMERIC, ...), given as the name it
// stands for. DECIMAL and NUMERIC take an optional (precision) or (precision, scale) with
// 1 <= precision <= 38 and scale <= precision, and come back as "DECIMAL(p,s)" (DECIMAL alone
// is DuckDB's DECIMAL(18,3)).
// Error: Config "'{type}' is not a DuckDB type a watermark can hold; expected one of: {choices}"
// with the type as given (control characters shown escaped).
Result<std::string> checked_watermark_type(std::string_view type);

// The accepted names, comma separated, for messages: "BIGINT, BLOB, ..., VARCHAR".
std::string watermark_type_choices();

}  // namespace sorbel
