#pragma once
// snk.dhis2: imports the upstream rows into a DHIS2 server through its aggregate data-value
// endpoint (rows wrapped as "dataValues") or its tracker endpoint (rows wrapped in a tracker
// collection such as "events"), a chunk of rows per synchronous POST. DHIS2 answers even a
// wholesale rejection with an ordinary import summary, so every chunk's summary is read: its
// counts are summed, its conflicts and error reports collected, and by default the stage fails
// when any record was rejected or ignored.
//
// Settings record (the node compiler fills it): relation, url, import_type, tracker_resource,
// import_strategy, atomic_mode, auth_header (null or [name, value]), chunk_size, dry_run,
// fail_on_conflict.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The executor of run_dhis2_sink (takes the pre-read SQL text).
Result<std::string> run_dhis2_sink(const NativeCall& call);

// What one chunk's import summary says: its counts (absent or non-integer ones are 0) and its
// problems (conflicts, error reports, or the ERROR status's description), in order.
struct Dhis2ChunkOutcome {
  std::int64_t imported = 0;
  std::int64_t updated = 0;
  std::int64_t deleted = 0;
  std::int64_t ignored = 0;
  std::vector<std::string> problems;
};
Dhis2ChunkOutcome dhis2_read_aggregate_reply(const Json& reply);
Dhis2ChunkOutcome dhis2_read_tracker_reply(const Json& reply);

// The stage's report when problems were found: the summary, then "; " and the first ten
// problems joined by "; ", then " (+{n} more)" for the rest.
std::string dhis2_problem_report(std::string_view summary, const std::vector<std::string>& problems);

}  // namespace sorbel
