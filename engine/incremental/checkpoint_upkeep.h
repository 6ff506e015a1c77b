#pragma once
// Upkeep of the row checkpoint files of a workspace
// (<workspace>/state/<pipeline>/checkpoints/<node>.ndjson): what each stage has kept, and
// pruning, oldest first, under an explicit bound. Entries are results that were paid for, so
// nothing here drops any without a bound the operator chose.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// One checkpoint file. Names are the folder and file names, invalid UTF-8 replaced.
struct CheckpointFileStatus {
  std::string pipeline, node;
  std::optional<std::string> oldest, newest;  // the smallest and largest `at` text
  std::uint64_t entries = 0;                  // readable entries
  std::uint64_t bytes = 0;                    // the file's size (0 when unknown)
};

// Every checkpoint file of the workspace, ordered by pipeline then node. Folders that cannot be
// listed are passed over; never fails.
std::vector<CheckpointFileStatus> checkpoint_status(const std::filesystem::path& workspace);

// {"workspace": shown, "checkpoints": [...]} indented by two spaces, with a line break.
std::string checkpoint_status_json(const std::vector<CheckpointFileStatus>& files,
                                   std::string_view shown_workspace);
// A line per file (pipeline, node, entries, size, newest) and a total line, or "no checkpoints
// under {shown}\n".
std::string checkpoint_status_text(const std::vector<CheckpointFileStatus>& files,
                                   std::string_view shown_workspace);

struct CheckpointPruneBounds {
  std::optional<std::uint64_t> retain_days;  // drop entries older than this many days
  std::optional<std::uint64_t> max_bytes;    // then drop oldest until a file is within this
};

// Whether the age bound keeps an entry stamped `at`: false only when `at` is an RFC 3339
// date-time with its offset naming an instant before `cutoff` (to the nanosecond); an instant at
// or after it, or a text that is not such a date-time, is kept.
bool keep_checkpoint_entry(std::chrono::system_clock::time_point cutoff, std::string_view at);

// Prunes every checkpoint file and returns how many entries were dropped. Age: with the cutoff
// `now` minus `retain_days` days, the entries keep_checkpoint_entry refuses go (a span reaching
// back past what the clock can hold, some 290 years, keeps everything). Size: the entries are put in
// `at` order (a stable sort) and dropped from the oldest while the file's lines come to more than
// `max_bytes`. Only a changed file is rewritten, through an exclusively created temporary and a
// rename, so a stage reading it meanwhile sees the old entries or the new ones. Errors: "prune
// needs --retain-days or --max-bytes. ..." with no bound (nothing is read); "checkpoint prune:
// {error}" when a file cannot be written, files before it staying pruned.
std::expected<std::uint64_t, std::string> prune_checkpoints(
    const std::filesystem::path& workspace, const CheckpointPruneBounds& bounds,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {"removed": n} indented, or "{n} entr{y|ies} dropped; they will be recomputed on the next
// run."; both with a line break.
std::string checkpoint_prune_json(std::uint64_t removed);
std::string checkpoint_prune_text(std::uint64_t removed);

}  // namespace sorbel
