#pragma once
// The settings block every DuckDB script of a run begins with, extension loading, and small
// values the run loop shares.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct EngineContext;
struct EngineSettings;
struct PlanStage;

// The session settings for a script run against `database`: the fixed PRAGMAs, the
// restricted-network switches when the policy forbids DuckDB's own network access, then the
// memory, thread and temporary-space limits. `memory_limit_mb` (a stage's own limit) wins over
// SORBEL_MEMORY_LIMIT. The limits come from `settings`; may create the per-database temporary
// folder under its SORBEL_TEMP_DIR. Never fails.
std::string duckdb_session_preamble(const EngineSettings& settings,
                                    const std::filesystem::path& database,
                                    std::optional<std::uint32_t> memory_limit_mb);
// The memory limit, in megabytes, that each stage's statements run under: the smallest
// memoryLimitMb of the stage and of the views it reads, directly or through other views, as a
// view's rows are computed by whichever statement reads it. None where no such stage has one.
// One entry per stage, in stage order.
std::vector<std::optional<std::uint32_t>> statement_memory_limits(const std::vector<PlanStage>& stages);

// The statement ("PRAGMA threads=N;\n") that holds a DuckDB call to at most `cap` threads and
// never to more than `settings` allow, for a call whose every further thread would only hold
// more of its scan in memory.
std::string duckdb_threads_at_most(const EngineSettings& settings, std::uint32_t cap);

// What a run that goes to DuckDB as one script sets before anything else, one statement on one
// line without its line break: no checkpoint when
// DuckDB ends. Its views and tables reach the database's write-ahead log as each statement
// commits, which is all a later process needs to read them (it replays the log); folding them
// into the file on the way out would write and sync it again for a database that is deleted
// with the run folder.
std::string one_script_session_sql();

// How long the Arrow check may take before it counts as "not available".
inline constexpr std::chrono::seconds kArrowProbeTimeLimit{30};

// Whether the community "arrow" extension loads. Computed with the first caller's context on
// the first call and remembered for the life of the process; a check that does not end within
// kArrowProbeTimeLimit is stopped and counts as not available.
bool arrow_extension_available(const EngineContext& ctx);

// True when `value` is absent or anything but exactly "0" (flags that are on by default).
bool is_not_zero(std::optional<std::string_view> value);

// Nanoseconds since 1970-01-01 UTC; 0 when the clock is earlier.
unsigned __int128 unix_time_nanos();

// "\$\{([^}]+)\}": a ${name} placeholder, group 1 the name. Compiled once; shared read-only.
const std::regex& row_placeholder_pattern();

}  // namespace sorbel
