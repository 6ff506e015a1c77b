#pragma once
// How many processors this process may use: the processors its affinity mask allows (taskset,
// a container's cpuset), held to the CPU quota of its control group (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us, the smallest on the way up its hierarchy), rounded
// up. The host's core count says nothing about either.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorbel {

// At least 1. Reads the system each time it is called.
std::uint32_t usable_processors();

// The quota of a cgroup v2 "cpu.max" text ("200000 100000" gives 2, "150000 100000" 2, "max
// 100000" none), or of a v1 quota and period in microseconds (a quota of -1 gives none):
// processors, rounded up, at least 1.
std::optional<std::uint32_t> processors_of_cpu_max(std::string_view cpu_max);
std::optional<std::uint32_t> processors_of_quota(std::int64_t quota_us, std::int64_t period_us);

}  // namespace sorbel
