#pragma once
// What the row-by-row code steps share around their work: reading the upstream rows, and the
// empty output (the input's columns, no rows) when there are none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// Cancelled when the run is cancelled; else the rows of "SELECT * FROM {input};". With no rows
// it creates `output` empty like `input` and gives nothing. DuckDB's errors are passed on.
Result<std::optional<std::vector<JsonValue>>> read_rows_or_land_empty(const EngineContext& ctx,
                                                                      const std::string& database,
                                                                      std::string_view input,
                                                                      std::string_view output);

}  // namespace sorbel
