#pragma once
// The history record of a receipted run: the entry of its pipeline's run history that carries
// the receipt's run id.

#include <filesystem>
#include <optional>

#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

// Looks in the history named by the file stem of the receipt's `pipelinePath`, then in the one
// named by its `pipelineName` (the second is not read when the first holds the run), for the
// first record whose `run_id` equals the receipt's `runId`. A name that cannot name a history
// file of its own (see check_run_history_name) is skipped, so that a receipt never steers the
// read outside the histories folder. Never fails: a missing or unreadable history holds nothing.
std::optional<RunRecord> find_run_record_for_receipt(const std::filesystem::path& workspace,
                                                     const RunReceipt& receipt);

}  // namespace sorbel
