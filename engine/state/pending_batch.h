#pragma once
// A batch recorded before its sinks make it visible. Before the first sink of a run with marks
// to save writes, the run writes each new mark beside its state file ("<file>.pending") and a
// record of the batch (the run, its process, the nodes finished so far, the sinks) into the
// pipeline's state folder, each synced. Once the sinks have committed, the marks are promoted:
// each pending file renamed over its state file, which needs no room on the disk, and the
// record removed. A run that dies between the two leaves the record, which the next run of the
// pipeline resolves before it reads any mark: a sink that keeps the ids of the batches it
// committed (in the same transaction as the rows) tells whether the batch landed; for the
// others it may have.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/state/state_piece.h"

namespace sorbel {

// One sink of the batch.
struct PendingBatchSink {
  std::string node;
  std::string component;
  bool keeps_batch_id = false;  // writes the batch id beside its rows, in the same transaction
};

// One mark of the batch: the state file, the check its writer asked for, the pending file.
struct PendingBatchMark {
  std::filesystem::path path;
  StateCheck expected = StateCheck::None;
  std::string expected_text;
  std::filesystem::path pending;  // "<path>.pending"
};

struct PendingBatch {
  std::string batch_id;  // the run's id
  std::uint32_t pid = 0;
  std::string pipeline;  // as the run names it
  std::vector<std::string> finished;  // the nodes that had finished ok when it was recorded
  std::vector<PendingBatchSink> sinks;
  std::vector<PendingBatchMark> marks;
};

// <SORBEL_WORKSPACE>/state/<pipeline>/.batch.pending (the folder as connector_state_path names
// it); none when SORBEL_WORKSPACE is unset.
std::optional<std::filesystem::path> pending_batch_path(const std::optional<std::string>& pipeline_name);
// The same under the workspace `workspace`.
std::filesystem::path pending_batch_path_in(const std::filesystem::path& workspace, std::string_view pipeline_name);

// A record larger than this is not one of ours.
inline constexpr std::size_t kMaxPendingBatchBytes = 16u * 1024 * 1024;

// Whether `path` lies in the state folder the record `record` is in (<workspace>/state): only
// such marks go into a batch, and a record naming any other is refused when read.
bool in_state_folder_of(const std::filesystem::path& record, const std::filesystem::path& path);

// Writes every piece's document to its pending file, then the record at `record` (its marks
// filled from the pieces), each synced with its folder. On a failure nothing of it stays and the
// error says what could not be written (the system's reason).
Result<PendingBatch> record_pending_batch(const std::filesystem::path& record, PendingBatch batch,
                                          const PendingState& pieces);

// The record at `record`: none when there is none. Error (Config) for one that is there but not
// a record, or names a state file outside its state folder or a pending file not beside its state
// file (naming the file).
Result<std::optional<PendingBatch>> read_pending_batch(const std::filesystem::path& record);

// Renames each pending file over its state file (after the check its writer asked for: a file
// changed since is left as it stands and its pending file removed), then removes the record.
// Returns one text per mark that was not promoted, as commit_pending_state does; the record stays
// when a rename failed, so that the next run resolves it.
std::vector<std::string> promote_pending_batch(const std::filesystem::path& record, const PendingBatch& batch);

// Removes the pending files and the record: the batch's marks are not kept.
void discard_pending_batch(const std::filesystem::path& record, const PendingBatch& batch);

}  // namespace sorbel
