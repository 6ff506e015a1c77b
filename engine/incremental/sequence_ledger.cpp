/*
 * Plans the runs that bring a sequence up to date as a Backfill ledger, stores it, and reports
 * what is still waiting. A full snapshot candidate replaces the whole chain with a single
 * partition; otherwise the ledger is built from the chain's links. The report and the unfinished
 * test both rely on unmet_requirement, so they agree on which partitions are blocked.
 */
#include "engine/incremental/sequence_ledger.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine/incremental/backfill_store.h"
#include "engine/incremental/column_padding_internal.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

Backfill plan_sequence_ledger(const fs::path& workspace, const SequenceStatus& status) {
  const std::optional<std::string> release = current_release_id(workspace);
  Backfill ledger;
  // Starts as the status's epoch and is replaced when a snapshot is planned, because the snapshot
  // opens an epoch of its own.
  std::optional<std::string> ledger_epoch = status.epoch;
  if (const auto& candidate = status.candidate) {
    PartitionRun s;
    s.key = candidate->key;
    s.params = {{"sequence_key", candidate->key}, {"sequence_object", candidate->uri},
                {"sequence_epoch", candidate->key}, {"sequence_kind", "snapshot"}};
    // The snapshot's key is both its key and its epoch, so key 12 contributes "sequence:12:12".
    // Without a current release the digest takes an empty text in its place.
    s.occurrence = digest_key_parts(status.pipeline, fmt::format("sequence:{}:{}", candidate->key, candidate->key),
                                    release.value_or(""), std::string());
    s.sourceUri = candidate->uri;
    ledger.partitions.push_back(std::move(s));
    ledger_epoch = candidate->key;
  } else {
    SequenceContext ctx{status.pipeline, status.def.requireContinuity, status.baseline, status.epoch, release};
    // A link for which build_sequence_slice returns nothing is left out, so the ledger can hold
    // fewer partitions than there are links, or none.
    for (const auto& link : status.links)
      if (auto s = build_sequence_slice(link, ctx)) ledger.partitions.push_back(std::move(*s));
  }
  ledger.pipeline = status.pipeline;
  ledger.pipelinePath = status.pipelinePath;
  ledger.createdAt = rfc3339_now();
  ledger.releaseId = release;
  // Set to one because a partition may require another of the same ledger to have succeeded first.
  ledger.maxConcurrent = 1;
  ledger.pid = static_cast<std::uint32_t>(::getpid());
  ledger.kind = BackfillKind::Sequence;
  ledger.epoch = ledger_epoch;
  return ledger;
}

// Tests the same candidate as plan_sequence_ledger, so the note appears exactly when a snapshot is
// planned. It is empty otherwise and can be appended without a check.
std::string sequence_snapshot_note(const SequenceStatus& status) {
  if (!status.candidate) return {};
  return fmt::format(
      "\nfull snapshot {} supersedes the chain from {}: planning it instead of the deltas it replaces\n",
      status.candidate->key, status.baseline.value_or("the start"));
}

std::expected<void, std::string> store_sequence_ledger(const fs::path& workspace, Backfill& ledger) {
  // For pipeline "orders" the last argument is "orders-seq".
  return store_new_backfill(workspace, ledger, ledger.pipeline + "-seq");
}

std::string sequence_apply_text(const Backfill& ledger) {
  std::string out = "\n" + partition_state_summary(ledger.partitions) + "\n";
  for (const auto& s : ledger.partitions) {
    auto unmet = unmet_requirement(ledger.partitions, s);
    if (!unmet) continue;
    // Separates a requirement that is in the ledger from one that is not. If 7 needs 6 and the
    // ledger holds only 5 and 7, the line says 6 "was never published"; if 6 is there but failed,
    // it "has not succeeded".
    const bool exists = std::any_of(ledger.partitions.begin(), ledger.partitions.end(),
                                    [&](const PartitionRun& o) { return o.key == *unmet; });
    out += fmt::format("  {} waiting for {}, which {}\n", pad_right_bytes(s.key, 12), *unmet,
                       exists ? "has not succeeded" : "was never published");
  }
  return out;
}

bool sequence_apply_unfinished(const Backfill& ledger) {
  // Settled partitions alone do not mean the work is finished: one that still waits for a key that
  // never arrived also counts as unfinished, which the second test catches.
  if (!all_partitions_settled(ledger.partitions)) return true;
  return std::any_of(ledger.partitions.begin(), ledger.partitions.end(),
                     [&](const PartitionRun& s) { return unmet_requirement(ledger.partitions, s).has_value(); });
}

}  // namespace sorbel
