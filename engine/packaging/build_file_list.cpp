/*
 * Collects the staged files of a build and defines the order that puts them in a payload. The
 * listing comes in whatever order the system gives, so a caller that wants a stable payload sorts
 * with payload_path_less.
 */
#include "engine/packaging/build_file_list.h"

#include <fmt/format.h>

#include <system_error>

namespace sorbel {

std::expected<void, std::string> list_files_recursive(const std::filesystem::path& folder,
                                                      std::vector<std::filesystem::path>& files) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("read_dir {}: {}", folder.string(), ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("read_dir entry: {}", ec.message()));
    // The entry's own type, never what a link points to.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("read_dir entry: {}", ec.message()));
    if (fs::is_directory(status)) {
      if (auto listed = list_files_recursive(it->path(), files); !listed) return listed;
    } else if (fs::is_regular_file(status)) {
      files.push_back(it->path());
    }
  }
  // An iterator whose increment fails becomes the end iterator, so the loop stops without running
  // its own check; without this one a partial list would pass as complete.
  if (ec) return std::unexpected(fmt::format("read_dir entry: {}", ec.message()));
  return {};
}

// Comparing whole strings would differ, as "-" sorts before "/": "a-b/x" would come before "a/x".
bool payload_path_less(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    std::size_t ea = a.find('/');
    std::size_t eb = b.find('/');
    std::string_view ca = a.substr(0, ea);
    std::string_view cb = b.substr(0, eb);
    if (ca != cb) return ca < cb;  // string_view compares bytes as unsigned char
    bool a_done = ea == std::string_view::npos;
    bool b_done = eb == std::string_view::npos;
    // The path that ends first is less, so "a/b" comes before "a/b/c"; equal paths give false, as
    // a sort requires.
    if (a_done || b_done) return a_done && !b_done;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace sorbel
