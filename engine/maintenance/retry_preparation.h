#pragma once
// Getting a recorded run ready to be retried: the receipts are swept for runs whose process
// died first (so that a run interrupted by a crash can be retried at once), then the run's
// receipt and the pipeline document it used are read, and the retry is planned against them.
// Nothing runs here; the caller starts the run from the receipt and the plan.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/records/retry_plan.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

struct RetryPreparation {
  RunReceipt receipt;
  RetryPlan plan;  // may be a refusal; its id is "retry-{milliseconds since the epoch}"
};

// Errors (texts for "sorbel-runner retry: {}"): "the receipt for {run} could not be read
// ({why})."; "no receipt for run {run} under {workspace}. Only a run started by `sorbel-runner
// --pipeline` writes one."; "cannot read the pipeline this run used ({path}): {why}" when the
// document cannot be read (up to kMaxReceiptFileBytes, UTF-8) or parsed.
std::expected<RetryPreparation, std::string> prepare_retry(const std::filesystem::path& workspace,
                                                           const std::string& run_id,
                                                           bool allow_changed, bool rerun_sinks);

}  // namespace sorbel
