#pragma once
// The local mirror of Snowflake staging tables. When one imported job writes a Snowflake table
// that other jobs read back, the import keeps a copy of the table in the workspace's staging
// DuckDB file: every Snowflake sink of such a table gains a DuckDB sink beside it (the mirror
// node, fed by copies of the sink's incoming edges), and the sources that read only mirrored
// tables read the staging file instead of the warehouse.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// "${workspace}/.sorbel/staging.duckdb": the staging database, resolved when the pipeline runs.
inline constexpr std::string_view kStagingDatabase = "${workspace}/.sorbel/staging.duckdb";

// The node's "tableName" property when it is a JSON text, trimmed; nothing when absent or empty.
std::optional<std::string> node_table_name(const PipelineNode& node);

// True for the properties a mirror sink keeps of its Snowflake sink: "tableName", "mode",
// "conflictColumns".
bool is_mirror_sink_key(std::string_view key);

// A DuckDB mirror sink (id + "__local", label + " (local mirror)", 90 canvas units lower, the
// kept properties and "database" = the staging file) for every "snk.snowflake" node whose
// table is in `mirror` and not in `leave_out`, in node order.
std::vector<PipelineNode> snowflake_local_mirror_nodes(const std::vector<PipelineNode>& nodes,
                                                       const std::set<std::string>& mirror,
                                                       const std::set<std::string>& leave_out);

// Copies of the edges into `sink_id`, re-targeted to `mirror_id`, ids + "__local", in edge order.
std::vector<PipelineEdge> mirror_edges_into_local(const std::vector<PipelineEdge>& edges, std::string_view sink_id,
                                                  std::string_view mirror_id);

// The ids of the "snk.duckdb" nodes whose table is one of `tables`, in node order.
std::vector<std::string> mirror_node_ids_for_table(const std::vector<PipelineNode>& nodes,
                                                   const std::vector<std::string>& tables);

// Moves the job's Snowflake staging traffic onto the local mirror (and, recursively, that of
// its loop bodies); returns the number of sources moved. Tables whose readers may run before
// their writer (no path from the sink to the reader) stay in the warehouse, sink and sources
// alike. A moved source without predecessors waits for the mirror sinks of its tables through
// an "await-" edge, unless that edge would close a cycle.
std::size_t rewrite_snowflake_to_local_mirror(TalendJob& job, const std::set<std::string>& mirror);

}  // namespace sorbel
