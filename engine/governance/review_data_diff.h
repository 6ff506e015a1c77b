#pragma once
// The data-level checks of a pipeline review: both versions run with every node that acts
// outside the run left out (external_effects.h: sinks, code steps, file steps, AI requests,
// steps that start other pipelines, sources whose reading changes them), the nodes that read
// from those left out as well, the files that kept nodes write beside their rows pointed into
// a scratch folder of the review's own, no stage-output cache and no saved state committed;
// their per-node row counts compared; and the schema drift of the after version's sources.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

struct EngineContext;

// Node id -> its reported row count (none when the run reported none), in id order.
using ReviewRowCounts = std::map<std::string, std::optional<std::uint64_t>>;

// A node a data run left out, and why: outside_effect_reason of what it does outside the run,
// or "reads {id}, which is not run" for a node fed by one left out.
struct NodeNotRun {
  std::string node;
  std::string label;
  std::string component_id;
  std::string reason;
  bool operator==(const NodeNotRun&) const = default;
};

// A node that ran with the files it writes beside its rows (node_file_properties) pointed into
// the review's scratch folder: the properties changed.
struct NodeInScratch {
  std::string node;
  std::string label;
  std::string component_id;
  std::vector<std::string> properties;
  bool operator==(const NodeInScratch&) const = default;
};

// What confining a document to a scratch folder did, in document order.
struct ConfinedRun {
  std::vector<NodeNotRun> not_run;
  std::vector<NodeInScratch> in_scratch;
};

// What one version's data run gave: its row counts or its error, and what it did not run.
struct VersionDataRun {
  std::expected<ReviewRowCounts, std::string> counts;
  ConfinedRun confined;
};

// The workspace of one reviewed version: `workspace` when given, else the file's folder, else
// (a bare file name, an empty path) the current folder ".".
std::filesystem::path review_workspace_for(const std::optional<std::filesystem::path>& workspace,
                                           const std::filesystem::path& path);

// Makes `doc` write nothing outside `scratch` (an existing folder of the caller's): removes
// every node whose node_outside_effect is not None, then every node reading from a removed one
// (through any edge, again and again), keeping the order of the others, and every edge that
// starts or ends at a removed node; points each property of node_file_properties of the nodes
// kept at "<scratch>/<node id>/<property>" (a folder made for rawResponseDestination) and drops
// their "cacheOutput". A node without a component id stays as it is.
ConfinedRun confine_to_scratch(PipelineDoc& doc, const std::filesystem::path& scratch);

// One version run confined: the file read again ("read {}: {}") and parsed ("parse {}: {}"),
// ctx's connection merge applied for `workspace` (a failure is ignored: the document runs as it
// then stands), confine_to_scratch with a private folder made for this run (mode 0700 in the
// system's temporary folder, removed afterwards), the bundle secrets and placeholders filled
// for `workspace`, SORBEL_WORKSPACE set, and the run made on a copy of `ctx` that commits no
// saved state. The row counts of an "ok" run, else its error text (or "run failed"); the
// confinement as far as it went.
VersionDataRun run_version_without_sinks(const std::filesystem::path& pipeline,
                                         const std::filesystem::path& workspace,
                                         const EngineContext& ctx);

// {"before": {"ok": true} or {"ok": false, "error"}, each side then with "notRun": [{"node",
// "label", "componentId", "reason"}] and "inScratch": [{"node", "label", "componentId",
// "properties"}], "after": ..., "changedRows": [{"node", "beforeRows", "afterRows", "delta"}]
// (only when both ran: nodes whose count differs or that only one side counted, in id order),
// "note": "sinks skipped (no destination written); sources read and transforms run"}.
Json build_data_diff(const VersionDataRun& before, const VersionDataRun& after);

// The drift report of the after version as the review holds it (a JSON document with its
// connections merged): read as a pipeline ("invalid pipeline: {}"), bundle secrets and
// placeholders filled for `workspace`, SORBEL_WORKSPACE set, then detect_schema_drift on
// `ctx`. A check that cannot be done gives {"ok": false, "error": text}.
Json check_after_version_drift(const Json& after_document, const std::filesystem::path& workspace,
                               const EngineContext& ctx);

// "ok" when the side's "ok" is true, else "failed ({error})".
std::string data_run_status_text(const Json& side);
// An unsigned count in decimal, else "-".
std::string row_count_text(const Json& value);
// The text elements of the array `object[key]` joined by ", "; "" when there is none.
std::string join_string_list(const Json& object, std::string_view key);

}  // namespace sorbel
