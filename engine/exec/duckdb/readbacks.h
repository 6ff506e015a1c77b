#pragma once
// Facts a run reads back from its database: ctl.setvar values, row counts, read-back sinks;
// and the folders of local sink files. Nothing here fails a run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

struct PipelineNode;

// Variable name -> value of every sorbel_var__<name> table (NULL values left out); empty when
// DuckDB fails or there are none.
std::map<std::string, std::string> read_setvar_values(const EngineContext& ctx,
                                                      const std::string& database);

// count(*) of the relation; 0 without a name or when it cannot be counted.
std::uint64_t count_relation_rows(const EngineContext& ctx, const std::string& database,
                                  const std::optional<std::string>& relation);

// A sink's row count: the count already recorded for `relation`, else the rows the footer of
// `readback_file` (the Parquet file the sink wrote) gives, else the rows of `readback_sql` (a
// FROM-clause expression), else the rows of `relation`; none otherwise. Only the last two start
// a DuckDB process.
std::optional<std::uint64_t> stage_row_count(const EngineContext& ctx, const std::string& database,
                                             const std::optional<std::string>& relation,
                                             const std::optional<std::string>& readback_sql,
                                             const std::map<std::string, NodeRunStatus>& records,
                                             const std::optional<std::filesystem::path>& readback_file = std::nullopt);

// Relations made by ordinary stages that feed exactly one sink whose output can be read back, or
// that streams its input and counts it (PlanStage::streams_input): the sink's count is theirs.
std::set<std::string> collect_unique_sink_relations(const std::vector<PlanStage>& stages,
                                                    const std::set<std::string>& exclude);

// Creates the parent folders of local "path" / "database" properties of snk.* nodes. Silent.
void create_sink_parent_dirs(const std::vector<PipelineNode>& nodes);

}  // namespace sorbel
