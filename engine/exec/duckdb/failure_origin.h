#pragma once
// Which node a failed stage's error belongs to. Views are only evaluated when a later stage
// reads them, so a check that raises, a cast that fails or a geometry that does not parse shows
// up as the failure of whatever stage first reads the rows. Once a stage has failed, its
// upstream views are evaluated again, in run order, in a DuckDB of their own on the run database;
// the first whose evaluation raises the same error is the node whose work failed. Nothing of
// this runs on a run that succeeds.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The line of a DuckDB error text that identifies the error ("Conversion Error: Could not
// convert ..."): the first non-blank line, trimmed; the caret context DuckDB adds below it
// depends on the statement and is left out.
std::string duckdb_error_headline(std::string_view error_text);

// The stages, by position in `stages`, whose relations stage `failed` reads, directly or through
// other stages, in run order: the non-sink stages before it that have a relation and are reached
// through `sources_of` (node id -> the nodes its incoming edges come from). A stage for which
// `settled` answers true was already evaluated whole when it ran (it was copied into a table):
// it is left out, and so is what lies only behind it.
std::vector<std::size_t> upstream_views(const std::vector<PlanStage>& stages, std::size_t failed,
                                        const std::map<std::string, std::vector<std::string>>& sources_of,
                                        const std::function<bool(std::size_t)>& settled);

// What the search needs of the run: the context (program, cancel flag), the run database and
// the SQL every session of the run starts with (secrets, settings).
struct FailureProbeSetup {
  const EngineContext& ctx;
  std::string database;
  std::string prelude;
};

// Evaluates every column of every row of each of `candidates` (positions in `stages`) in order,
// in one DuckDB process, and returns the first candidate whose evaluation fails with an error
// whose headline is part of `failure` (the failed stage's message). nullopt when none does,
// when there is no candidate, or when the probe could not run (a cancelled run included).
std::optional<std::size_t> find_failing_view(const FailureProbeSetup& setup,
                                             const std::vector<PlanStage>& stages,
                                             const std::vector<std::size_t>& candidates,
                                             std::string_view failure);

// The failure as the view that raised it is to report it: the text without the caret context
// DuckDB adds ("LINE 5: ..." and the line under it), which shows the reading stage's statement.
std::string blamed_message(std::string_view failure);
EngineError blamed_error(const EngineError& failure);

// The note of a stage that failed only because a view it read failed: "not run: {} failed"
// with the view's label and id.
std::string failed_upstream_note(const PlanStage& culprit);

}  // namespace sorbel
