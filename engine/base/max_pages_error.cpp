#include "engine/base/max_pages_error.h"

#include <fmt/format.h>

namespace sorbel {

EngineError max_pages_error(std::string_view word, std::uint64_t max_pages, std::uint64_t rows) {
  return EngineError::query(fmt::format(
      "{}: reached the maxPages={} page limit after {} row(s); more data may remain upstream. Raise the "
      "'maxPages' property to pull the complete result set (maxPages is a runaway safety cap, not a hard "
      "maximum).",
      word, max_pages, rows));
}

}  // namespace sorbel
