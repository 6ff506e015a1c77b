#include "engine/base/files/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/files/partial_file.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

std::expected<std::string, TextReadError> read_utf8_text_file(const fs::path& path,
                                                              std::size_t max_bytes) {
  auto fail = [](int err) { return std::unexpected(TextReadError{err, std::strerror(err)}); };
  // Opened without blocking: a named pipe in the file's place would otherwise hold the open
  // until some writer appears.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(TextReadError{EINVAL, "not a regular file"});
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - text.size())
      return std::unexpected(
          TextReadError{EFBIG, fmt::format("file is larger than {} bytes", max_bytes)});
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text))
    return std::unexpected(TextReadError{EILSEQ, "stream did not contain valid UTF-8"});
  return text;
}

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

namespace {

// write_file_atomically and write_file_atomically_in: `target` is opened relative to `dir`
// (AT_FDCWD: the current folder, so that a whole path works), `shown` is the folder that
// messages name the files in (empty when `target` already names it).
std::expected<void, FileReplaceError> write_atomically_at(int dir, const fs::path& target, const fs::path& shown,
                                                          std::string_view text, bool sync) {
  auto fail = [&](bool placing, const fs::path& path, int err) {
    return std::unexpected(FileReplaceError{placing, shown.empty() ? path : shown / path,
                                            std::error_code(err, std::generic_category())});
  };
  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    auto suffix = owned_partial_suffix();
    if (!suffix) return fail(false, partial_file_path(target, "XXXXXXXXXXXX"), EIO);
    tmp = partial_file_path(target, *suffix);
    fd = UniqueFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return fail(false, tmp, errno);
  }
  if (!fd.valid()) return fail(false, tmp, EEXIST);
  auto discard = [&](bool placing, const fs::path& where, int err) {
    fd = UniqueFd();
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(placing, where, err);
  };
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return discard(false, tmp, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd.get()) != 0) return discard(false, tmp, errno);
  if (::close(fd.release()) != 0) return discard(false, tmp, errno);
  if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) return discard(true, target, errno);
  return {};
}

}  // namespace

std::expected<void, FileReplaceError> write_file_atomically(const fs::path& target,
                                                            std::string_view text, bool sync) {
  return write_atomically_at(AT_FDCWD, target, {}, text, sync);
}

std::expected<void, FileReplaceError> write_file_atomically_in(int folder, const fs::path& shown_folder,
                                                               std::string_view file_name, std::string_view text,
                                                               bool sync) {
  return write_atomically_at(folder, fs::path(std::string(file_name)), shown_folder, text, sync);
}

}  // namespace sorbel
