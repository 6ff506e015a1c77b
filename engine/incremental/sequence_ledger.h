#pragma once
// The ledger of a sequence: a sequence backfill with one slice per published link of the chain
// (or, when a full snapshot is published past the baseline, that snapshot alone, which starts a
// new epoch), and the answer after it ran.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/incremental/sequence_status.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// The ledger for the status: owned by this process, one worker, the current release recorded.
// With a candidate snapshot its one slice carries the params sequence_key, sequence_object,
// sequence_epoch (the snapshot's key) and sequence_kind "snapshot", and the ledger's epoch is
// that key; otherwise a slice per published link (build_sequence_slice). No slices when nothing
// is published. Neither id nor file yet: see store_sequence_ledger.
Backfill plan_sequence_ledger(const std::filesystem::path& workspace, const SequenceStatus& status);

// The line printed ahead of a ledger that plans a snapshot instead of the deltas it replaces
// ("\nfull snapshot {key} supersedes the chain from {baseline}: ...\n"); empty without one.
std::string sequence_snapshot_note(const SequenceStatus& status);

// Stores the ledger under a new id for "{pipeline}-seq" (store_new_backfill).
std::expected<void, std::string> store_sequence_ledger(const std::filesystem::path& workspace,
                                                       Backfill& ledger);

// After an apply: "\n{state summary}\n", then a line for each slice still waiting for its
// predecessor, saying whether that one has not succeeded or was never published.
std::string sequence_apply_text(const Backfill& ledger);
// Whether the apply leaves the chain unfinished: a slice requested, failed or interrupted, or
// one waiting for its predecessor.
bool sequence_apply_unfinished(const Backfill& ledger);

}  // namespace sorbel
