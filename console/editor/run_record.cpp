#include "console/editor/run_record.h"

#include "console/server/workspace.h"
#include "engine/doc/doc_writer.h"
#include "engine/incremental/managed_run.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/exec/run_status.h"
#include "engine/records/run_history.h"
#include "engine/records/run_recording.h"

namespace sorbel {

RunReceipt begin_editor_run_record(const std::filesystem::path& workspace, const PipelineDoc& doc,
                                   const std::string& pipeline_name,
                                   const std::optional<std::string>& pipeline_id,
                                   const std::string& trigger, const PoolSlot* slot) {
  const std::string hash = pipeline_hash(doc);
  const std::string run_id = new_run_id(pipeline_name, trigger);
  // A name from the editor may hold separators; only a plain name may become the file name
  // the receipt points at.
  std::string key = "web";
  if (pipeline_id && is_plain_name(*pipeline_id)) {
    key = *pipeline_id;
  } else if (is_plain_name(pipeline_name)) {
    key = pipeline_name;
  }
  const std::string path = (workspace / "pipelines" / (key + ".json")).string();
  RunReceipt receipt =
      start_run_record(workspace, run_id, trigger, pipeline_name, path, hash, std::nullopt);
  receipt.components = collect_component_uses(workspace, doc.nodes);
  if (slot) {
    receipt.resourcePool = slot->pool_name;
    receipt.queueMs = slot->queue_ms;
  }
  // A failed write is reported by nobody here: the run must still go ahead, and its finish
  // writes the receipt again.
  (void)write_run_receipt(workspace, receipt);
  return receipt;
}

std::optional<std::string> editor_pipeline_run_name(const std::optional<std::string>& pipeline_id) {
  if (!pipeline_id) return std::nullopt;
  std::string_view id = *pipeline_id;
  if (id.starts_with("pipelines/")) id.remove_prefix(10);
  if (id.ends_with(".json")) id.remove_suffix(5);
  if (!is_plain_name(id)) return std::nullopt;
  return pipeline_file_run_name(std::filesystem::path("pipelines") / (std::string(id) + ".json"));
}

void finish_editor_run(const std::filesystem::path& workspace, const std::optional<std::string>& pipeline_run_name,
                       RunReceipt receipt, const RunResult& result, const std::string& trigger) {
  if (!pipeline_run_name) {
    finish_run_record(workspace, std::move(receipt), std::string(status_name(result.status)),
                      collect_receipt_nodes(result));
    return;
  }
  (void)record_finished_run(workspace, *pipeline_run_name, std::move(receipt), result, trigger);
}

}  // namespace sorbel
