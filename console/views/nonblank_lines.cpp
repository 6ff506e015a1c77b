#include "console/views/nonblank_lines.h"

#include "engine/base/text.h"

namespace sorbel {

std::optional<std::string_view> next_nonblank_line(LineWalk& walk) {
  while (walk.next < walk.text.size()) {
    std::size_t end = walk.text.find('\n', walk.next);
    if (end == std::string_view::npos) end = walk.text.size();
    std::string_view line = walk.text.substr(walk.next, end - walk.next);
    walk.next = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_view(line).empty()) return line;
  }
  return std::nullopt;
}

}  // namespace sorbel
