#include "engine/base/file_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace sorbel {

namespace fs = std::filesystem;

std::string FileReplaceError::message() const {
  return fmt::format("cannot {} {}: {}", placing ? "place" : "write", path.string(), code.message());
}

std::expected<void, FileReplaceError> replace_file_contents(const fs::path& tmp, const fs::path& target,
                                                            std::string_view text, bool sync) {
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr)
    return std::unexpected(FileReplaceError{false, tmp, std::error_code(errno, std::generic_category())});
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int err = errno;
  if (sync) {
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(::fileno(f)) == 0 && ok;
  }
  ok = std::fclose(f) == 0 && ok;
  std::error_code rm;
  if (!ok) {
    // A half-written temporary file is never left for a reader (or a sweep) to find.
    fs::remove(tmp, rm);
    return std::unexpected(FileReplaceError{false, tmp, std::error_code(err, std::generic_category())});
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, rm);
    return std::unexpected(FileReplaceError{true, target, ec});
  }
  return {};
}

}  // namespace sorbel
