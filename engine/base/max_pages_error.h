#pragma once
// The one error of every paged reader that stops at its `maxPages` cap.

#include <cstdint>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// Query "{word}: reached the maxPages={max_pages} page limit after {rows} row(s); more data may
// remain upstream. Raise the 'maxPages' property to pull the complete result set (maxPages is a
// runaway safety cap, not a hard maximum)." `word` is the component's short word ("rest",
// "dynamodb").
EngineError max_pages_error(std::string_view word, std::uint64_t max_pages, std::uint64_t rows);

}  // namespace sorbel
