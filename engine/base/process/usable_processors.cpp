/*
 * Computes how many processors this process may use: the smaller of its affinity count and the
 * tightest CPU quota of its control groups. The quota search reads /proc/self/cgroup, then walks
 * from each relevant group's folder up to the mount root, turning quota files into whole
 * processors. A missing or malformed file counts as no quota, so the affinity count then stands.
 * Nothing is cached: each call reads the files again.
 */
#include "engine/base/process/usable_processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The first line of a small system file; empty when it cannot be read.
std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The whole text must be a number, so "max" and an empty line both give nullopt.
std::optional<std::int64_t> integer(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::uint32_t affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails where the kernel's mask is larger than cpu_set_t; the count of online processors
  // then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

// The smallest quota on the way from `dir` up to `root`, read by `quota_in` from each folder.
template <typename QuotaIn>
std::optional<std::uint32_t> smallest_quota(const fs::path& root, fs::path dir, QuotaIn quota_in) {
  std::optional<std::uint32_t> best;
  for (int depth = 0; depth < 64; ++depth) {
    // A parent group's quota also binds its children, so the smallest on the path counts, not the
    // nearest.
    if (auto q = quota_in(dir); q && (!best || *q < *best)) best = q;
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
    if (dir.string().size() < root.string().size()) break;
  }
  return best;
}

std::optional<std::uint32_t> cgroup_processors() {
  std::ifstream in("/proc/self/cgroup");
  std::optional<std::uint32_t> best;
  auto take = [&](std::optional<std::uint32_t> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  for (std::string line; std::getline(in, line);) {
    // "hierarchy-id:controllers:path"
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // No controllers marks the unified hierarchy (cgroup v2), as in "0::/user.slice".
    if (controllers.empty()) {
      const fs::path root = "/sys/fs/cgroup";
      // relative_path drops the leading '/': joining an absolute path would discard `root`.
      take(smallest_quota(root, root / fs::path(path).relative_path(), [](const fs::path& d) {
        return processors_of_cpu_max(first_line(d / "cpu.max"));
      }));
      continue;
    }
    std::string_view list = controllers;
    bool cpu = false;
    while (!list.empty()) {
      const auto comma = list.find(',');
      // Whole names are compared, so "cpuset" and "cpuacct" do not pass for "cpu".
      if (list.substr(0, comma) == "cpu") cpu = true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (!cpu) continue;
    for (const fs::path& root : {fs::path("/sys/fs/cgroup/cpu"), fs::path("/sys/fs/cgroup/cpu,cpuacct")}) {
      take(smallest_quota(root, root / fs::path(path).relative_path(), [](const fs::path& d) {
        // Here -1 stands for no quota; processors_of_quota turns it into nullopt.
        auto quota = integer(first_line(d / "cpu.cfs_quota_us"));
        auto period = integer(first_line(d / "cpu.cfs_period_us"));
        return quota && period ? processors_of_quota(*quota, *period) : std::nullopt;
      }));
    }
  }
  return best;
}

}  // namespace

std::optional<std::uint32_t> processors_of_quota(std::int64_t quota_us, std::int64_t period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  // Rounds up, so part of a processor counts as one: 150000 over 100000 gives 249999 / 100000 = 2,
  // and 50000 gives 1.
  const std::int64_t n = (quota_us + period_us - 1) / period_us;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 1, 1 << 20));
}

std::optional<std::uint32_t> processors_of_cpu_max(std::string_view cpu_max) {
  const auto blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto quota = integer(cpu_max.substr(0, blank));
  auto period = integer(cpu_max.substr(blank + 1));
  if (!quota || !period) return std::nullopt;  // "max": no quota
  return processors_of_quota(*quota, *period);
}

std::uint32_t usable_processors() {
  std::uint32_t n = affinity_processors();
  if (auto quota = cgroup_processors()) n = std::min(n, *quota);
  return std::max<std::uint32_t>(n, 1);
}

}  // namespace sorbel
