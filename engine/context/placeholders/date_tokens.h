#pragma once
// Date tokens: "${date}", "${time}", "${datetime}", "${timestamp}" and "${now}", each also with
// an offset such as "${now-1d2h}" or "${date+1d}". All times are UTC.
//
// Offset grammar: a sign ("+" or "-") directly after the token name, then one or more parts,
// each ASCII digits followed by a unit "s", "m", "h" or "d" (lower case). The parts are
// added and the sign applies to the sum. Anything else (blanks, a second sign, digits
// without a unit, an oversized part) makes the name no date token. Times are represented
// from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z; a shift outside that range is no token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct PipelineNode;

// The current UTC time in whole Unix seconds.
std::int64_t current_unix_seconds();

// One token's text at `now` (Unix seconds) without offset: "date" gives "%Y-%m-%d", "time"
// "%H%M%S", "datetime" "%Y-%m-%d_%H%M%S", "timestamp" the Unix seconds in decimal, "now"
// "%Y-%m-%dT%H:%M:%SZ". An unknown token name, or a time outside the represented range,
// gives nullopt.
std::optional<std::string> format_date_token(std::string_view token, std::int64_t now);

// The text of a (trimmed) placeholder name read as a date token at `now`, or nullopt when the
// name is no date token.
std::optional<std::string> parse_date_token(std::string_view name, std::int64_t now);

// True when `name` is a date token at the current time.
bool is_date_token(std::string_view name);

// The date pass over the properties of every node, reading the clock once.
void apply_date_tokens(std::vector<PipelineNode>& nodes);
// The date pass at a given time.
void apply_date_tokens_at(std::vector<PipelineNode>& nodes, std::int64_t now);

// The last placeholder step of a run: the context pass (context_vars.h), then the date pass.
// Never fails; unknown names stay as written.
void substitute_placeholders(std::vector<PipelineNode>& nodes,
                             const std::filesystem::path& workspace);

}  // namespace sorbel
