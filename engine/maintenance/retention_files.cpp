/*
 * Walks folders for files and partial folders with their sizes, turns a day count into a cutoff
 * time, and deletes single entries below a workspace. The listing functions append to the caller's
 * vector and decide by lstat, so links are passed over. Deletion does not rely on an earlier
 * listing: remove_prunable_file applies is_prunable_path itself, then opens the path again one
 * component at a time. No state is kept between calls, so what was listed may have changed by the
 * time it is removed.
 */
#include "engine/maintenance/retention_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "engine/base/files/owned_file_name.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/unique_fd.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Seconds from 1970-01-01 back to 0001-01-01T00:00:00Z, the earliest time a four-digit RFC 3339
// year can write.
constexpr std::int64_t kEarliestWritableSecond = -62135596800;

}  // namespace

namespace {

// The regular files under `folder` that `keep` accepts, at every depth. Links, sockets, pipes
// and devices are neither listed nor followed.
template <class Keep>
void collect_regular_files(const fs::path& folder, std::vector<FileEntry>& out, const Keep& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder ends only its own level of the recursion; entries gathered elsewhere stay
  // in `out`.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = folder / it->path().filename();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Because the mode comes from lstat, a link to a folder fails this test, so a link pointing
    // back up the tree cannot make the recursion endless.
    if (S_ISDIR(st.st_mode)) {
      collect_regular_files(path, out, keep);
    } else if (S_ISREG(st.st_mode) && keep(path)) {
      out.push_back({path, static_cast<std::uint64_t>(st.st_size)});
    }
  }
}

}  // namespace

void collect_files_recursive(const fs::path& folder, std::vector<FileEntry>& out) {
  collect_regular_files(folder, out, [](const fs::path&) { return true; });
}

void collect_partial_files(const fs::path& folder, std::vector<FileEntry>& out) {
  collect_regular_files(folder, out, [](const fs::path& path) { return is_partial_file(path); });
}

void collect_partial_folders(const fs::path& folder, std::vector<FileEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = folder / it->path().filename();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Only folders with ordinary names are descended into. A partial folder is one unit, so
    // partial folders nested in it get no entry of their own, though their files count towards its
    // bytes.
    if (!is_partial_file(path)) {
      collect_partial_folders(path, out);
      continue;
    }
    std::vector<FileEntry> inside;
    collect_files_recursive(path, inside);
    std::uint64_t bytes = 0;
    for (const FileEntry& f : inside) bytes += f.bytes;
    out.push_back({path, bytes});
  }
}

bool is_partial_file(const fs::path& path) {
  return read_partial_file_name(path.filename().native()).has_value();
}

std::optional<std::uint64_t> file_age_days(const fs::path& path,
                                           std::chrono::system_clock::time_point now) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // This must precede the unsigned cast below, where a negative difference would turn into a huge
  // age.
  if (modified > now) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  // Division drops the remainder: 172799 seconds give 1 day, 172800 give 2.
  return static_cast<std::uint64_t>(secs) / 86400;
}

std::expected<std::string, std::string> retention_cutoff(
    std::uint64_t days, std::chrono::system_clock::time_point now) {
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t now_secs = ns_total / 1'000'000'000;
  std::int64_t frac = ns_total % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives 0 and -1, corrected here to second -1 and fraction
  // 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --now_secs;
  }
  const auto refused = [&] {
    return std::unexpected(
        fmt::format("{} days reach back past the earliest date (0001-01-01)", days));
  };
  // now_secs - days * 86400 >= kEarliestWritableSecond, without overflowing.
  const std::uint64_t reach = static_cast<std::uint64_t>(now_secs - kEarliestWritableSecond);
  // Comparing in days keeps the multiplication below from overflowing on a huge count. With `now`
  // at the epoch, reach / 86400 is 719162: that count lands exactly on 0001-01-01 and 719163 is
  // refused.
  if (days > reach / 86400) return refused();
  const std::int64_t secs = now_secs - static_cast<std::int64_t>(days) * 86400;
  if (secs < kEarliestWritableSecond) return refused();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return refused();
  std::string fraction;
  // The shortest of three widths that loses nothing is used: 250000000 ns becomes ".250", 1500 ns
  // becomes ".000001500", and a whole second gets no fraction.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      fraction = fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      fraction = fmt::format(".{:06}", frac / 1'000);
    else
      fraction = fmt::format(".{:09}", frac);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// Works on the path text alone, without touching the disk for the folder test. For workspace /w,
// /w/logs/a.txt passes, while /w/logs itself and /w/data/a.txt do not, unless their names qualify
// by themselves.
bool is_prunable_path(const fs::path& workspace, const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(workspace.lexically_normal());
  if (rel.empty()) return false;
  std::size_t depth = 0;
  std::string first;
  for (const fs::path& part : rel) {
    const std::string s = part.string();
    // The workspace itself comes out as "." and a path outside it starts with "..", so both are
    // refused before the name rules below could accept them.
    if (s == ".." || s == "." || s.empty()) return false;
    if (depth == 0) first = s;
    ++depth;
  }
  if (is_partial_file(rel)) return true;
  // A file a lake writer named with its identity, once that writer is gone (the plan checks
  // that no commit names it).
  if (auto writer = owned_file_writer(rel.filename().string()); writer && writer_is_gone(*writer)) return true;
  if (depth < 2) return false;
  return first == "cache" || first == "logs" || first == "runs";
}

std::expected<void, std::string> remove_prunable_file(const fs::path& workspace,
                                                      const fs::path& path) {
  if (!is_prunable_path(workspace, path))
    return std::unexpected(fmt::format("{}: outside the folders retention may prune",
                                       path.string()));
  const fs::path rel = path.lexically_normal().lexically_relative(workspace.lexically_normal());
  std::vector<std::string> parts;
  for (const fs::path& part : rel) parts.push_back(part.string());
  // The error number is passed by value, so building the message cannot overwrite it.
  const auto failed = [&](int err) {
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));
  };
  UniqueFd dir(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed(errno);
  // Stops before the last component, leaving `dir` on the parent: for logs/old/a.txt it opens
  // logs, then old. A link at either step makes openat fail.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failed(errno);
    dir = std::move(next);
  }
  struct stat st{};
  if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) {
    // A partial folder goes as the next write of its target removes it: a placing its gone writer
    // left half done put back first.
    const auto name = read_partial_file_name(parts.back());
    // A folder goes only if its own name is a partial one whose writer is gone; an ordinary folder
    // under logs is refused with EPERM.
    if (!name || !partial_file_writer_is_gone(*name)) return failed(EPERM);
    // The sweep is asked for by target name, so it may cover more than this folder. Success
    // therefore needs nothing kept and `path` itself among the removed.
    const DeadPartialSweep swept = remove_dead_partial_folders(path.parent_path() / name->target_name);
    if (!swept.kept.empty()) return std::unexpected(swept.kept.front());
    if (std::find(swept.removed.begin(), swept.removed.end(), path) == swept.removed.end()) return failed(EBUSY);
    return {};
  }
  if (!S_ISREG(st.st_mode)) return failed(EPERM);
  // Flag 0 makes unlinkat refuse a directory, should one have taken the name since the check.
  if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) return failed(errno);
  return {};
}

std::vector<std::string> nonzero_tally_phrases(
    const std::vector<std::pair<std::string, std::uint64_t>>& tallies) {
  std::vector<std::string> out;
  for (const auto& [name, count] : tallies)
    if (count != 0) out.push_back(fmt::format("{} {}", count, name));
  return out;
}

}  // namespace sorbel
