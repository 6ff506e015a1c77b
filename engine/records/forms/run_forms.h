#pragma once
// JSON forms of what work on a pipeline hands back to its clients: progress events, run
// results, compiled stage SQL, SQL node checks, column lineage roots and run comparisons.
//
// Writers follow one rule set: members in the order the record declares them, optional members
// left out when absent, flags written only when true, empty lists and maps left out where the
// record says so, ordered maps in byte order of their keys. Writers never fail. Readers accept
// a record as an object (members in any order, unknown members skipped) or as an array of its
// members by position; their errors are single texts ("missing field `{}`", "invalid type:
// {}, expected {}", ...). No function keeps state.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/run_types.h"
#include "engine/sqltools/sql_records.h"

namespace sorbel {

// A progress event of a run: the six run events, tagged by "type" in their JSON form.
using PipelineEvent = RunLogEvent;

// One side of a run comparison.
struct RunSide {
  std::string runId;
  std::string at;
  std::string status;
  std::string trigger;
  std::optional<std::uint64_t> durationMs;
  std::optional<std::uint64_t> rows;
  bool operator==(const RunSide&) const = default;
};

struct Difference {
  std::string area;  // "code", "runtime", "invocation", "inputs", "execution" or "output"
  std::string field;
  std::string a;
  std::string b;
  bool operator==(const Difference&) const = default;
};

// The run comparison report.
struct Diff {
  std::uint32_t schemaVersion = 0;
  RunSide a;
  RunSide b;
  std::vector<Difference> differences;
  std::vector<std::string> explanations;
  std::vector<std::string> notCompared;
  bool operator==(const Diff&) const = default;
};

// --- progress events -----------------------------------------------------------------------

Json pipeline_event_to_value(const PipelineEvent& event);
std::expected<PipelineEvent, std::string> pipeline_event_from_value(const Json& value);
// The server-sent-event frame of an event: "data: ", its compact JSON, two newlines.
std::string pipeline_event_frame(const PipelineEvent& event);
// Writes the event's frame whole to the client connection `fd` (a socket or pipe), repeating
// partial and interrupted writes. A write error is ignored: the run goes on and later events
// are still attempted. A closed peer does not raise SIGPIPE.
void serialize_pipeline_event(int fd, PipelineEvent event);

// --- run results -----------------------------------------------------------------------------

// `cache_keys` and `nodes` in byte order of the node ids; `nodes` and `preview` always
// written. Preview columns are written as Column records whose type is derived from the
// column's SQL type (string when the type is unknown).
Json run_result_to_value(const RunResult& result);
std::expected<RunResult, std::string> run_result_from_value(const Json& value);

Json node_run_status_to_value(const NodeRunStatus& status);
std::expected<NodeRunStatus, std::string> node_run_status_from_value(const Json& value);

Json node_preview_to_value(const NodePreview& preview);
std::expected<NodePreview, std::string> node_preview_from_value(const Json& value);

// An empty `name` counts as absent.
Json artifact_ref_to_value(const ArtifactRef& artifact);
std::expected<ArtifactRef, std::string> artifact_ref_from_value(const Json& value);

// --- compiled stages and SQL checks ----------------------------------------------------------

Json stage_sql_to_value(const StageSql& stage);
Json stage_sql_list_to_value(const std::vector<StageSql>& stages);
std::expected<StageSql, std::string> stage_sql_from_value(const Json& value);
std::expected<std::vector<StageSql>, std::string> stage_sql_list_from_value(const Json& value);

Json diagnostic_to_value(const Diagnostic& diagnostic);
std::expected<Diagnostic, std::string> diagnostic_from_value(const Json& value);
Json node_analysis_to_value(const NodeAnalysis& analysis);
std::expected<NodeAnalysis, std::string> node_analysis_from_value(const Json& value);

// The upstream schema list a client sends with a SQL check: an array of [name, columns]
// pairs. The first element that does not fit fails the whole read.
std::expected<std::vector<UpstreamSchema>, std::string> upstream_schemas_from_value(
    const Json& value);
Json upstream_schemas_to_value(const std::vector<UpstreamSchema>& schemas);

// --- lineage ---------------------------------------------------------------------------------

Json root_column_to_value(const std::vector<RootColumn>& roots);
std::expected<std::vector<RootColumn>, std::string> root_columns_from_value(const Json& value);
Json column_lineage_to_value(const ColumnLineage& lineage);
std::expected<ColumnLineage, std::string> column_lineage_from_value(const Json& value);

// --- run comparison --------------------------------------------------------------------------

Json run_side_to_value(const RunSide& side);
std::expected<RunSide, std::string> run_side_from_value(const Json& value);
Json diff_to_value(const Diff& diff);
// The report as the command line prints it: indented by two spaces, no trailing newline.
std::string diff_to_json_pretty(const Diff& diff);
std::expected<Diff, std::string> diff_from_value(const Json& value);

}  // namespace sorbel
