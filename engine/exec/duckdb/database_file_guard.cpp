#include "engine/exec/duckdb/database_file_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/unique_fd.h"
#include "engine/exec/duckdb/sink_partials.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// DuckDB's file begins with its main header and two database headers, 4 KiB each; the one of
// the two with the higher iteration says where the database is, and a checkpoint writes it last.
constexpr std::size_t kHeaderBytes = 3 * 4096;

std::string read_head(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

fs::path log_of(const fs::path& path) { return fs::path(path.string() + ".wal"); }

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

DatabaseFileGuard DatabaseFileGuard::note(const std::string& written) {
  DatabaseFileGuard g;
  g.path_ = local_sink_file(written);
  g.had_log_ = exists_no_follow(log_of(g.path_));
  UniqueFd fd(::open(g.path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    g.existed_ = errno != ENOENT;
    g.readable_ = !g.existed_;
    return g;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    g.existed_ = true;
    return g;
  }
  g.existed_ = true;
  g.size_ = static_cast<std::uintmax_t>(st.st_size);
  g.header_ = read_head(fd.get(), static_cast<std::size_t>(std::min<std::uintmax_t>(g.size_, kHeaderBytes)));
  g.readable_ = g.header_.size() == std::min<std::uintmax_t>(g.size_, kHeaderBytes);
  return g;
}

std::string DatabaseFileGuard::restore() const {
  const std::string shown = path_.string();
  auto left = [&](std::string_view why) { return fmt::format("{} is left as the failed write left it: {}", shown, why); };
  if (!readable_) return left("it could not be read before the write");
  if (had_log_) return left("a write-ahead log was beside it before the write");
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    std::error_code ec;
    if (errno == ENOENT && !existed_) {
      fs::remove(log_of(path_), ec);
      return fmt::format("{} was not made", shown);
    }
    return left(std::strerror(errno));
  }
  // The lock DuckDB takes on a database it opens to write: held here, no DuckDB has it open.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) return left("another process has it open");
  std::error_code ec;
  if (!existed_) {
    // The write made the file: it goes, with its log.
    fs::remove(log_of(path_), ec);
    if (::unlink(path_.c_str()) != 0) return left(std::strerror(errno));
    return fmt::format("{} is removed: the failed write had made it", shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return left(std::strerror(errno));
  if (read_head(fd.get(), header_.size()) != header_)
    return left("a checkpoint of the write completed, so the file holds what was written");
  if (static_cast<std::uintmax_t>(st.st_size) > size_ && ::ftruncate(fd.get(), static_cast<off_t>(size_)) != 0)
    return left(std::strerror(errno));
  if (::fsync(fd.get()) != 0) return left(std::strerror(errno));
  if (fs::remove(log_of(path_), ec); ec) return left("its write-ahead log could not be removed: " + ec.message());
  return fmt::format("{} is back as it was before the write", shown);
}

}  // namespace sorbel
