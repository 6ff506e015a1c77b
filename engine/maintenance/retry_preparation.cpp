/*
 * Runs a fixed chain in which each step needs the one before: sweep, receipt, pipeline document,
 * plan. The first failure among the reads returns its text and skips the rest, though the sweep
 * may already have changed records by then. A refused retry is not an error here, so a caller has
 * to check the plan as well as the result.
 */
#include "engine/maintenance/retry_preparation.h"

#include <chrono>
#include <cstdint>

#include "engine/base/files/file_text.h"
#include "engine/base/unix_clock.h"
#include "engine/doc/doc_reader.h"
#include "engine/maintenance/interrupted_runs.h"

namespace sorbel {

namespace {

// A pipeline document larger than this is not read: the same bound the receipt reader keeps.
constexpr std::size_t kMaxRetryPipelineBytes = kMaxReceiptFileBytes;

}  // namespace

std::expected<RetryPreparation, std::string> prepare_retry(const std::filesystem::path& workspace,
                                                           const std::string& run_id,
                                                           bool allow_changed, bool rerun_sinks) {
  (void)reconcile_interrupted_runs(workspace);
  // Two layers: the outer one fails when the receipt cannot be read, the inner one is empty when
  // there is none. Each gets its own message.
  auto loaded = load_run_receipt(workspace, run_id);
  if (!loaded)
    return std::unexpected("the receipt for " + run_id + " could not be read (" + loaded.error() +
                           ").");
  if (!*loaded)
    return std::unexpected("no receipt for run " + run_id + " under " + workspace.string() +
                           ". Only a run started by `sorbel-runner --pipeline` writes one.");
  RetryPreparation prepared;
  prepared.receipt = std::move(**loaded);
  const RunReceipt& receipt = prepared.receipt;

  // This is the file as it stands now, which may differ from what the run used; allow_changed is
  // passed to plan_retry below.
  auto text = read_utf8_text_file(receipt.pipelinePath, kMaxRetryPipelineBytes);
  if (!text)
    return std::unexpected("cannot read the pipeline this run used (" + receipt.pipelinePath +
                           "): " + text.error().reason);
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc)
    return std::unexpected("cannot read the pipeline this run used (" + receipt.pipelinePath +
                           "): " + doc.error());

  const std::string plan_id = "retry-" + std::to_string(unix_time_ms());
  prepared.plan = plan_retry(workspace, run_id, *doc, receipt.parameters, allow_changed,
                             rerun_sinks, plan_id);
  return prepared;
}

}  // namespace sorbel
