#pragma once
// The lines of a text that hold something, as the console's log view shows a run log.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sorbel {

// A walk over the lines of `text` (split at line feeds; a carriage return before the line feed
// is not part of the line). The text must outlive the walk.
struct LineWalk {
  std::string_view text;
  std::size_t next = 0;  // the offset of the next line; past the end once the text is used up
};

// The next line that is not empty after trimming white space, untrimmed; none at the end.
std::optional<std::string_view> next_nonblank_line(LineWalk& walk);

}  // namespace sorbel
