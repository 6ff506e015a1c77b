#pragma once
// Recording a finished run: its history entry, its materialization event and a fresh metrics
// file, written together under the pipeline's history lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

// The store lock of a pipeline's history: "history-" and the name in lower case, so names that
// differ only in letter case share it.
std::string history_lock_name(std::string_view pipeline);

// Appends `record` to the pipeline's history (keeping the newest 50, node metrics only on the
// newest; the new file reaches the disk before it is renamed into place), then records its
// materialization event and rewrites the metrics file, all while the history lock is held. The
// metrics document is made while the history is written and placed after it. A history file that cannot be read is first set aside
// (set_aside_run_history) with a warning on standard error naming both files, and the history
// starts again with `record`. Errors (nothing written): a name that check_run_history_name
// refuses (Config); the runs folder, the lock (held elsewhere for 5 seconds: the update never
// goes on unlocked), setting an unreadable file aside, the temporary file or the rename
// failing (Other). A failed event append is a
// warning on standard error and the append still succeeds; a failed metrics write is ignored.
Result<void> record_run_history(const std::filesystem::path& workspace, std::string_view pipeline,
                                const RunRecord& record);

// The event of a successful, complete run that wrote at least one asset; nothing otherwise.
// Release id and partition key come from the run's receipt when it can be read. The id is a
// digest of pipeline, run id, time and release id, so the same record gives the same event.
std::optional<Event> build_materialization_event(const std::filesystem::path& workspace,
                                                 std::string_view pipeline,
                                                 const RunRecord& record);
// Builds the event and appends it; nothing when the run published nothing; the append's error
// text otherwise.
std::expected<std::optional<Event>, std::string> record_materialization_event(
    const std::filesystem::path& workspace, std::string_view pipeline, const RunRecord& record);

// Finishes `receipt` with the result's status and nodes and appends the run (receipt.runId)
// to the history of `run_name` as `trigger` ("manual", "partial", "follow", "partition",
// "web", ...), the two writes side by side; both files have reached the disk when it returns. Every run that
// wrote a receipt ends here, whoever started it, so that the history the console reads holds
// it. Returns whether the history holds it; a failed append is a warning on standard error.
bool record_finished_run(const std::filesystem::path& workspace, const std::string& run_name,
                         RunReceipt receipt, const RunResult& result, std::string_view trigger);

// record_run_history for a run that has already finished: a failure becomes a warning on
// standard error saying what is lost, and false; the run's own outcome is not touched.
bool record_run_history_or_warn(const std::filesystem::path& workspace, std::string_view pipeline,
                                const RunRecord& record);

}  // namespace sorbel
