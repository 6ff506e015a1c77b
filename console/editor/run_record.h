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

// Appends a finished editor run to the history of `pipeline_name` as `trigger`, so that it shows
// in the history, the metrics and the alerts like any other run. Does nothing without a name or
// with one that is not a plain file name (it would name a history file elsewhere). `run_id`:
// the id of the run's receipt, so that the history entry leads to it. A history
// that cannot be written is a warning on standard error; the editor's answer stands.
void record_editor_run(const std::filesystem::path& workspace,
                       const std::optional<std::string>& pipeline_name, const RunResult& result,
                       const std::string& trigger,
                       const std::optional<std::string>& run_id = std::nullopt);

}  // namespace sorbel
