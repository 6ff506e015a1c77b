#pragma once
// The slice runner: runs the slices of one backfill on worker threads. Each worker claims the
// next runnable slice under the store lock "backfill-<id>", takes over the result of an
// identical slice that already succeeded where it may (same `occurrence`), otherwise runs it
// through the backfill kind's runner, and records the outcome in the stored record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/incremental/managed_run.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// What running one slice gave.
struct SliceOutcome {
  bool succeeded = false;
  std::optional<std::string> run_id;
  std::optional<std::string> error;        // failed
  std::optional<SliceArtifact> artifact;  // succeeded, for runners that commit output
};

// One finished slice, as the progress sink sees it.
struct SliceEvent {
  std::optional<SliceArtifact> artifact;
  std::string key;
  std::optional<std::string> runId;
  std::optional<std::string> error;
  // The backfill whose succeeded slice this one took over.
  std::optional<std::string> reusedFrom;
};

using SliceEventSink = std::function<void(const SliceEvent&)>;

// What a backfill kind supplies to the slice pool.
class SliceRunner {
 public:
  virtual ~SliceRunner() = default;
  virtual SliceOutcome run_slice(const PartitionRun& slice) = 0;
  // Whether a successful slice must leave a committed output file.
  virtual bool commits_artifact() const = 0;
};

// The most slices one backfill runs at once, whatever its `maxConcurrent` says.
inline constexpr std::uint64_t kMaxBackfillSliceWorkers = 64;

// Runs the record's runnable slices with at most `maxConcurrent` workers (at least one, at most
// kMaxBackfillSliceWorkers) and
// returns the record as it stands afterwards, owner cleared. Never fails: slice failures are
// recorded on their slices. `force`: no slice is taken over from an earlier result.
Backfill run_backfill_slices(const std::filesystem::path& workspace, Backfill backfill, bool force,
                             SliceRunner& runner, const SliceEventSink& on_slice_event);

// The text of a backfill's pipeline file as a slice runs it: `path` read once (at most 64 MiB,
// a byte-order mark left in), and for a backfill started below admin judged deployed on those
// very bytes (read_judged_pipeline), so a file changed after the backfill was accepted does not
// run in its place. Errors: "{path}: {reason}", and "{path} is not a deployed pipeline (one in
// the pipelines folder, or deployed by an admin), and this backfill was started below admin".
std::expected<std::string, std::string> read_backfill_pipeline_text(const std::filesystem::path& workspace,
                                                                    const std::filesystem::path& path,
                                                                    bool below_admin);

// Partition and sequence backfills: every slice a managed run of the record's pipeline file
// (trigger "partition") with the slice's params, sharing one pool table built from the
// workspace's pool capacities. `below_admin`: each slice runs as one started below admin
// (run_pipeline_managed).
Backfill run_pipeline_slices(const std::filesystem::path& workspace,
                             const std::filesystem::path& duckdb_bin, Backfill backfill, bool force,
                             const PrepareStep& prepare_document,
                             const SliceEventSink& on_slice_event, bool below_admin = false);

// Succeeded slices with an artifact whose file is gone or has another size (with `full`, whose
// content no longer hashes to the recorded digest) go back to requested with the error
// "must be redone: {reason}" and no artifact. Returns their keys in list order.
std::vector<std::string> verify_slice_output(std::vector<PartitionRun>& slices, bool full);

}  // namespace sorbel
