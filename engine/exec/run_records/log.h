#pragma once
// The run log: one JSON line per run event in <SORBEL_LOG_DIR>/<pipeline>/runtime.log.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/exec/run_types.h"

namespace sorbel {

// Node id -> (component id, label), as the run loop fills it from the pipeline document.
using RunLogNodes = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// The writer of one run's log. Owns the open file (closed when the log is released); without a
// file nothing is ever written. Move-only.
class RunLog {
 public:
  RunLog(int fd, std::string run_id, RunLogNodes nodes);
  RunLog(RunLog&& other) noexcept;
  RunLog& operator=(RunLog&& other) noexcept;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog();

  bool has_file() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& run_id() const { return run_id_; }
  const RunLogNodes& nodes() const { return nodes_; }

 private:
  int fd_ = -1;
  std::string run_id_;
  RunLogNodes nodes_;
};

// The folder of a pipeline's run log under the log folder: the name trimmed and made a safe path
// segment, "pipeline" when nothing is left (or no name is given). Readers of the log use it too,
// so that a name from a record never steers them to another folder than the writer's.
std::string run_log_folder_name(const std::optional<std::string>& pipeline_name);

// Opens <log_dir>/<run_log_folder_name>/runtime.log for appending, creating
// the folder; `log_dir` is the run's SORBEL_LOG_DIR setting. Never fails: when it is absent, or
// the folder or file cannot be made, the log has no file and no folder is created.
RunLog open_runtime_log(const std::optional<std::string>& log_dir,
                        const std::optional<std::string>& pipeline_name, std::string run_id,
                        RunLogNodes nodes);

// Appends the event as one compact JSON line (ending first a line the file was left in the middle of), enriched with the node's component and label, the
// time of writing and the run id. Failures are silent: bookkeeping never fails a run. Takes no
// lock; each line goes to the end of the file in a single append.
void write_run_event(const RunLog& log, const RunLogEvent& event);

// The JSON line written for `event` (without the line feed), with `ts` as the timestamp.
std::string run_event_line(const RunLog& log, const RunLogEvent& event, std::string_view ts);

// Writes a run's events to its log as write_run_event does, except the "ok" of a view that no
// stage has computed yet (a view stage finished ok without a row count): a view is only a
// query, so its own failure (a check that raises) shows only when a later stage reads it, and
// the run then records that failure on it. Such a line is held until it is known: it is
// dropped when the node's next finish comes (which is written instead), and written, with its
// own time, before the next stage that finishes ok, before the run's end (finished or
// cancelled), or when the writer is destroyed. So the log never says ok, then error, of one
// node. Single-threaded, as the run loop's events are.
class RunLogWriter {
 public:
  explicit RunLogWriter(RunLog log) : log_(std::move(log)) {}
  RunLogWriter(RunLogWriter&&) noexcept = default;
  RunLogWriter& operator=(RunLogWriter&&) = delete;
  RunLogWriter(const RunLogWriter&) = delete;
  RunLogWriter& operator=(const RunLogWriter&) = delete;
  ~RunLogWriter() { flush(); }

  bool has_file() const { return log_.has_file(); }
  void write(const RunLogEvent& event);

 private:
  void flush();
  RunLog log_;
  std::vector<std::pair<std::string, std::string>> held_;  // (node id, line), in the order held
};

// The time now in RFC 3339 form, UTC, three fractional digits: 2025-03-07T09:15:02.041Z.
std::string run_log_timestamp();

}  // namespace sorbel
