#pragma once
// Small text helpers shared by the reader-side steps of the import.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// The parts joined with `separator` between them.
inline std::string join_import_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace sorbel
