#pragma once
// The run receipt of a run the web editor starts (its streamed run and its bridge's
// run_pipeline command). The caller runs the pipeline afterwards and finishes the record.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/run_types.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

struct PoolSlot;

// Trigger words of editor runs: a whole run, and a run that stops at a target node.
inline constexpr const char* kEditorRunTrigger = "web";
inline constexpr const char* kEditorPartialRunTrigger = "web-partial";

// The run name of the workspace pipeline an editor run's "pipelineId" names, the name every
// other run of that file goes by (run id, receipt, run lock, saved state, history): the id
// itself ("orders" for pipelines/orders.json), also when given as the file's name or path
// ("orders.json", "pipelines/orders.json"). None when there is no id or it is not a plain
// name: the run is of a document alone and goes by its label.
std::optional<std::string> editor_pipeline_run_name(const std::optional<std::string>& pipeline_id);

// Starts the record in state "running" and writes its receipt: run id `new_run_id(name,
// trigger)`, the document's hash, the path <workspace>/pipelines/<key>.json (key: the pipeline
// id when it is a plain file name, else the name when it is one, else "web"; the file need not
// exist), the components the nodes use, and with `slot` its pool and queue wait. Returns the
// receipt as written. Never fails: a receipt that cannot be written is the writer's to report,
// and the run goes on.
RunReceipt begin_editor_run_record(const std::filesystem::path& workspace, const PipelineDoc& doc,
                                   const std::string& pipeline_name,
                                   const std::optional<std::string>& pipeline_id,
                                   const std::string& trigger, const PoolSlot* slot);

// Finishes the receipt of a finished editor run and, for a run of a workspace pipeline (its
// run name given), appends the run to that pipeline's history as `trigger`, so that it shows in
// the history, the metrics and the alerts like any other run of it. A history that cannot be
// written is a warning on standard error; the editor's answer stands.
void finish_editor_run(const std::filesystem::path& workspace, const std::optional<std::string>& pipeline_run_name,
                       RunReceipt receipt, const RunResult& result, const std::string& trigger);

}  // namespace sorbel
