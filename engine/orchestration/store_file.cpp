/*
 * Gives JSON stores one shared way to read a file that may be absent and to replace it whole.
 */
#include "engine/orchestration/store_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "engine/base/text.h"

namespace sorbel {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, TextReadError> read_store_text(const fs::path& path,
                                                                         std::size_t max_bytes) {
  struct stat st {};
  // Only ENOENT counts as absent. After any other lstat failure the read below is still tried and
  // decides the result, so such a file is not mistaken for an empty store.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = read_utf8_text_file(path, max_bytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (trim_view(*text).empty()) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::string> replace_store_file(const fs::path& path, std::string_view text, bool sync) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = write_file_atomically(path, text, sync); !written)
    return std::unexpected(written.error().code.message());
  return {};
}

}  // namespace sorbel
