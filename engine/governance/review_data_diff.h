#pragma once
// The data-level checks of a pipeline review: both versions run with every node that acts
// outside the run left out (sinks, ctl.file, code.shell, the steps that start other pipelines,
// ctl.deadletter) and without committing saved state, and their per-node row counts compared;
// and the schema drift of the after version's sources.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json_value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

struct EngineContext;

// Node id -> its reported row count (none when the run reported none), in id order.
using ReviewRowCounts = std::map<std::string, std::optional<std::uint64_t>>;

// The workspace of one reviewed version: `workspace` when given, else the file's folder, else
// (a bare file name, an empty path) the current folder ".".
std::filesystem::path review_workspace_for(const std::optional<std::filesystem::path>& workspace,
                                           const std::filesystem::path& path);

// Removes the nodes whose component acts outside the run or writes through other runs
// (external_effects.h), keeping the order of the others, and every edge that starts or ends at
// one of them. A node without a component id stays.
void strip_external_effect_nodes(PipelineDoc& doc);

// One version run without its sinks: the file read again ("read {}: {}") and parsed ("parse
// {}: {}"), ctx's connection merge applied for `workspace` (a failure is ignored: the document
// runs as it then stands), the external-effect nodes stripped, the bundle secrets and
// placeholders filled for `workspace`, SORBEL_WORKSPACE set, and the run made on a copy of
// `ctx` that commits no saved state. The row counts of an "ok" run, else its error text (or
// "run failed").
std::expected<ReviewRowCounts, std::string> run_version_without_sinks(
    const std::filesystem::path& pipeline, const std::filesystem::path& workspace,
    const EngineContext& ctx);

// {"before": {"ok": true} or {"ok": false, "error"}, "after": ..., "changedRows": [{"node",
// "beforeRows", "afterRows", "delta"}] (only when both ran: nodes whose count differs or that
// only one side counted, in id order), "note": "sinks skipped (no destination written);
// sources read and transforms run"}.
Json build_data_diff(const std::expected<ReviewRowCounts, std::string>& before,
                     const std::expected<ReviewRowCounts, std::string>& after);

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
