#pragma once
// Where the session of a whole-run script keeps its relations: in the run database's file, or
// in memory when nothing reads them from the file. The file costs the run its creation and a
// synced commit for every run of views (stage_script.h); only the statements the runner sends
// to DuckDB after the script (the search for a failing view, a count a profile could not prove,
// the count of rows a check set to warn kept) read what the session made, and most of them can
// rebuild it instead.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/exec/duckdb/count_plan.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Whether the whole-run script of `stages` (with their count plans) must run on the run
// database's file. It must when a later statement reads the database and could not make what
// it reads itself: a native stage, a stage whose warned rows are counted after the run, a stage
// other than a sink without a relation of its own (what it did to the session is unknown), a
// database source (rebuilding it would reach that database again) unless its planner made it a
// view of its files (PlanStage::known_rows), or a stage whose relation
// cannot be rebuilt by rebuilt_relations_sql (its SQL computes rows, makes a table or uses
// legacy counters). Every other script runs in memory.
bool script_run_needs_database_file(const std::vector<PlanStage>& stages, const std::vector<StageCountPlan>& plans);

// The statements that make, in a fresh in-memory session, the relations of the stages at
// `positions` (in run order) as the script made them: a copied plain view as a temporary view
// of its body, any other as its own SQL again, each followed by its SQL alias. Led by the
// folder for temporary files the script's session used (the one named after `database`), unless
// the run's settings name one. Only for a run that script_run_needs_database_file let run in
// memory.
std::string rebuilt_relations_sql(const std::vector<PlanStage>& stages, const std::vector<StageCountPlan>& plans,
                                  const std::vector<std::size_t>& positions, const std::filesystem::path& database);

// The positions of the stage at `at` and of the stages whose relations it reads, directly or
// through others (through `sources_of`, node id -> the nodes its incoming edges come from), in
// run order; sinks and stages without a relation left out.
std::vector<std::size_t> relation_with_upstream(const std::vector<PlanStage>& stages, std::size_t at,
                                                const std::map<std::string, std::vector<std::string>>& sources_of);

}  // namespace sorbel
