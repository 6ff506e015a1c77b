#include "console/editor/slash_path_text.h"

#include <algorithm>

#include "engine/base/utf8.h"

namespace sorbel {

std::string slash_path_text(const std::filesystem::path& path) {
  std::string text = utf8_lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  std::size_t start = 0;
  while (text.compare(start, 4, "//?/") == 0) start += 4;
  text.erase(0, start);
  const bool rooted = text.starts_with('/');
  while (text.ends_with('/')) text.pop_back();
  // On Linux the root folder is a path like any other (a workspace may sit there); an empty
  // text would name nothing.
  if (text.empty() && rooted) text = "/";
  return text;
}

}  // namespace sorbel
