#include "engine/readers/json_depth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/base/sql/text.h"
#include "engine/base/unique_fd.h"
#include "engine/readers/file_readers.h"

namespace sorbel {

namespace {

constexpr std::size_t kJsonDepthScanChunk = 1u << 20;

// A path DuckDB opens as one local file: no URL scheme and no glob character.
bool is_single_local_path(std::string_view path) {
  if (path.empty() || path.find("://") != std::string_view::npos) return false;
  return path.find_first_of("*?[") == std::string_view::npos;
}

// The first bytes of a gzip or zstd stream, which DuckDB decompresses itself.
bool is_compressed_start(std::string_view head) {
  return head.starts_with(std::string_view("\x1f\x8b", 2)) || head.starts_with(std::string_view("\x28\xb5\x2f\xfd", 4));
}

}  // namespace

std::optional<std::string> json_file_depth_refusal(const std::string& path, std::size_t max_depth) {
  // A named pipe is not opened: opening it would take its stream from the run that reads it.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<char> buffer(kJsonDepthScanChunk);
  std::size_t depth = 0;
  std::uint64_t offset = 0;
  bool in_string = false;
  bool escaped = false;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    // Compressed bytes are no JSON text: their brackets would be counted at random.
    if (offset == 0 && is_compressed_start(std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      return std::nullopt;
    const char* p = buffer.data();
    const char* end = p + got;
    for (; p < end; ++p) {
      const char c = *p;
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > max_depth)
          return fmt::format(
              "the JSON file {} nests arrays and objects deeper than {} levels (passed at byte {}); a document that "
              "deep is refused rather than read, since typing it would hold the run for minutes",
              path, max_depth, offset + static_cast<std::uint64_t>(p - buffer.data()));
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
    offset += static_cast<std::uint64_t>(got);
  }
}

std::expected<std::string, std::string> build_json_source_sql(const Json& props, const std::vector<Column>& declared) {
  const std::string path = json_get_string(props, "path").value_or("");
  if (is_single_local_path(path)) {
    if (auto refusal = json_file_depth_refusal(path)) return std::unexpected(std::move(*refusal));
  }
  return build_json_read_sql(props, declared);
}

}  // namespace sorbel
