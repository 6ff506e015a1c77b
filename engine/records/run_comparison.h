#pragma once
// Comparing two runs from their receipts and, where the pipeline's history still holds them,
// their history records: what differs, what that suggests, and what is left uncompared.

#include <optional>

#include "engine/records/forms/run_forms.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

// Never fails: an absent value compares as "-", a missing history record becomes a note.
Diff compare_runs(const RunReceipt& a, const std::optional<RunRecord>& history_a,
                  const RunReceipt& b, const std::optional<RunRecord>& history_b);

}  // namespace sorbel
