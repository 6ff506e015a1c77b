#pragma once
// The job verbs over the partition backfills of a workspace, as every front end offers them:
// plan a pipeline's range (and show the plan), create the backfill, retry its failed slices,
// cancel its pending ones, and the text and JSON forms of the records they answer with.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/incremental/partition_plan.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// Reads the pipeline file (at most 64 MiB of UTF-8, a byte-order mark dropped), checks it is a
// pipeline document, and plans from..to with its `partition` block. Errors: "{path}: {reason}"
// for a file that cannot be read, parsed or read as a pipeline, or whose `partition` block is
// malformed (deserialize_partition_def's reasons); "{path} declares no
// `partition`, so there is nothing to \nslice it by. Add one, or use `backfill set` for an
// unpartitioned incremental pipeline." (the line break is part of the text); plan_partitions'
// texts. An empty plan is no error.
std::expected<std::vector<PlannedPartition>, std::string> plan_backfill_file(
    const std::string& pipeline_path, std::string_view from, std::string_view to);

// A dry run's answer: the planned partitions as a JSON array (key, start and end when known,
// params) indented by two spaces, or one "  {key}" line each then "\n{n} partition(s) would be
// queued"; both end in a line break.
std::string planned_partitions_json(const std::vector<PlannedPartition>& plan);
std::string planned_partitions_text(const std::vector<PlannedPartition>& plan);

// The partition backfill of a planned range (partition_backfill_from_plan), stored under a new
// id (store_new_backfill). Errors: the store's texts.
std::expected<Backfill, std::string> create_planned_backfill(
    const std::filesystem::path& workspace, const std::string& pipeline_path,
    std::vector<PlannedPartition> plan, std::uint64_t max_concurrent,
    const std::optional<std::string>& occurrence);

// What re-queueing a stored backfill changed.
struct BackfillRequeue {
  // Succeeded slices whose committed output no longer matches (verify_slice_output), in list
  // order.
  std::vector<std::string> redone;
  // Failed and interrupted slices put back to requested.
  std::uint64_t retried = 0;
  // The record as saved, owned by this process; none when nothing changed (nothing is saved
  // then).
  std::optional<Backfill> record;
};

// Re-queues the stored backfill `id` for a retry: slices left running by a gone owner are first
// interrupted; then, under the record's store lock, committed output that no longer matches
// (verify_slice_output, `verify` checking the content too) and failed or interrupted slices
// (only the one with `partition` when given) go back to requested, and when any did the record
// is saved owned by this process. Errors: the load, lock and save texts.
std::expected<BackfillRequeue, std::string> requeue_backfill(
    const std::filesystem::path& workspace, const std::string& id,
    const std::optional<std::string>& partition, bool verify);

// requeue_backfill for a command that reports as it goes: `print` receives, in order, "{n}
// part(s) no longer match what was committed: {keys}\n" when any, then "nothing to retry in
// {id}\n" (the answer is then none) or "retrying {n} partition(s) of {id}\n".
std::expected<std::optional<Backfill>, std::string> prepare_backfill_retry(
    const std::filesystem::path& workspace, const std::string& id,
    const std::optional<std::string>& partition, bool verify,
    const std::function<void(std::string_view)>& print);

// A cancelled backfill: how many slices changed, and the record as saved.
struct BackfillCancel {
  std::uint64_t cancelled = 0;
  Backfill record;
};

// Under the record's store lock: requested, failed and interrupted slices become cancelled and
// the owner is cleared; the record is saved (also when no slice changed). Slices running at the
// moment run on. Errors: the lock, load and save texts.
std::expected<BackfillCancel, std::string> cancel_backfill(const std::filesystem::path& workspace,
                                                           const std::string& id);

// The answer after a run: "\n{id}: {state summary}\n".
std::string backfill_outcome_text(const Backfill& backfill);
// One backfill: its header, the release when recorded, a line per slice (key, state, run id,
// error) and the state summary.
std::string backfill_status_text(const Backfill& backfill);
// Every backfill: one line each with id, pipeline and state summary, or "no backfills in this
// workspace\n".
std::string backfill_list_text(const std::vector<Backfill>& backfills);
// Every backfill record as one JSON array indented by two spaces, with a line break.
std::string backfill_list_json(const std::vector<Backfill>& backfills);

}  // namespace sorbel
