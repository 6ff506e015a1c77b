/*
 * Each trace line goes to standard error and, when it can be had, to a file opened for that one
 * line and closed again, so no descriptor is kept between calls. Starting a trace replaces the old
 * file; later lines find the new one through the path in the trace object and count their time
 * from its start. A failure on the file is dropped and the caller is not told.
 */
#include "engine/connectors/databases/oracle/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace sorbel {

namespace {

// The trace file open for appending: an existing regular file of this user reached without a
// link, or one created exclusively; -1 otherwise.
int open_trace_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file examined is the one written
  // to.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

OracleTrace oracle_trace_start(std::string label, const std::filesystem::path& folder) {
  OracleTrace trace{std::chrono::steady_clock::now(), std::move(label), folder / "sorbel-oracle-trace.log"};
  ::unlink(trace.file.c_str());
  // O_EXCL makes this fail if a file is still there after the unlink. The trace is returned even
  // then, and each line tries the path again.
  const int fd = ::open(trace.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return trace;
}

std::string oracle_trace_text(std::chrono::milliseconds elapsed, std::string_view label, std::string_view message) {
  return fmt::format("[+{:>7}ms] [{}] {}", elapsed.count(), label, message);
}

void oracle_trace_line(const OracleTrace& trace, std::string_view message) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - trace.start);
  const std::string line = oracle_trace_text(elapsed, trace.label, message) + "\n";
  if (const int fd = open_trace_file(trace.file); fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  const std::string err = "[sorbel:oracle] " + line;
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
}

}  // namespace sorbel
