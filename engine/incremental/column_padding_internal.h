#pragma once
// The column padding of the incremental commands' text answers.

#include <cstddef>
#include <string>

namespace sorbel {

// `text` with spaces appended up to `width` bytes; longer text is left as it is. Counts bytes,
// not display width: the columns of these listings have always been laid out that way, and
// scripts cut them by position.
inline std::string pad_right_bytes(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace sorbel
