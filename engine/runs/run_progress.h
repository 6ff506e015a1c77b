#pragma once
// A run's progress as it goes, for whoever watches it: which stage started, which ended (its
// status, rows and time), and, while a stage runs long, that it is still running. The run's
// events feed it; a thread of its own says "still running" every so often, so that a long stage
// is not taken for a hung run. Every face that shows a run's progress (the runner on a terminal,
// the MCP server's progress notifications) is fed from here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/exec/run_types.h"

namespace sorbel {

// What the progress knows at one moment. `done` counts the stages that have ended, each once;
// `total` is the run's stage count, raised to `done` should more stages end than it announced.
struct RunProgressPoint {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

// A stage that has started and not ended, as a still-running report names it.
struct RunningStage {
  std::string node_id, label, kind;
  std::chrono::milliseconds elapsed{0};
  // Which still-running report of this stage this is: 1 for the first.
  std::uint64_t beat = 0;
};

// What a watcher is told. Each is called under the progress's lock, so that no two overlap; none
// may feed the progress again.
struct RunProgressSink {
  std::function<void(const RunProgressPoint&, std::uint32_t total_stages)> on_run_started;
  std::function<void(const RunProgressPoint&, const StageStarted&)> on_stage_started;
  std::function<void(const RunProgressPoint&, const StageFinished&)> on_stage_finished;
  std::function<void(const RunProgressPoint&, const RunningStage&)> on_still_running;
  std::function<void(const RunProgressPoint&, const RunFinished&)> on_run_finished;
};

class RunProgress {
 public:
  // `interval`: how long a stage runs before each still-running report, and between them.
  RunProgress(RunProgressSink sink, std::chrono::milliseconds interval);
  ~RunProgress();  // stops the thread
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // Takes one event of the run (any thread). A second StageFinished of a stage is not a second
  // end: it is not counted and not passed on.
  void observe(const RunLogEvent& event);
  // observe() as the run's event callback; the progress must outlive the run.
  EventCallback callback();

 private:
  void beat_loop();

  struct Started {
    StageStarted stage;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point next_beat;
    std::uint64_t beats = 0;
  };

  RunProgressSink sink_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  RunProgressPoint point_;
  std::map<std::string, Started> running_;
  std::map<std::string, bool> ended_;
  std::string latest_;  // the node id of the stage that started last
  std::thread beats_;
};

// The lines the runner writes to a terminal (each ending in "\n"):
//   "  started  {node} ({label})"                       a stage starts (no label: the id alone)
//   "  {status:8} {node} ({rows} rows) in {time} [{done} of {total}]"   a stage ends; rows only
//                                                       when counted, "[{done}]" without a total
//   "  running  {node} for {time}"                      a stage still running
//   "  {error}" under an error's end line: the first line of the error
// {time} is "{n} ms" below a second and "{s.t} s" above. Nothing at the run's start or end: the
// summary follows.
std::unique_ptr<RunProgress> terminal_run_progress(std::function<void(const std::string&)> write,
                                                   std::chrono::milliseconds interval = std::chrono::seconds(3));

// "{n} ms" below a second, "{s.t} s" from one second up.
std::string progress_duration_text(std::chrono::milliseconds elapsed);

}  // namespace sorbel
