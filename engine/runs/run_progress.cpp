/*
 * Turns a run's events into calls on a sink, and from a second thread repeats a still-running
 * report for the stage that started last. observe() and beat_loop() share the running stages and
 * the counts under one mutex, which is held during every sink call, so a sink that fed an event
 * back would deadlock. A stage start wakes the thread to take up the new stage's deadline.
 * terminal_run_progress() supplies a sink that formats these calls as text lines.
 */
#include "engine/runs/run_progress.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/exec/run_status.h"

namespace sorbel {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// An interval of zero or less becomes one second; otherwise each deadline would already have
// passed and the loop would report without pause.
RunProgress::RunProgress(RunProgressSink sink, std::chrono::milliseconds interval)
    : sink_(std::move(sink)), interval_(interval.count() > 0 ? interval : std::chrono::milliseconds(1000)) {
  // Without a still-running handler no thread exists, which is why beat_loop() calls that handler
  // unchecked.
  if (sink_.on_still_running) beats_ = std::thread([this] { beat_loop(); });
}

RunProgress::~RunProgress() {
  {
    // Set under the lock, so the flag cannot change between the loop's test of it and its wait,
    // which would lose the wake-up and hang the join.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (beats_.joinable()) beats_.join();
}

EventCallback RunProgress::callback() {
  return [this](RunLogEvent event) { observe(event); };
}

void RunProgress::observe(const RunLogEvent& event) {
  std::unique_lock lock(mu_);
  if (const auto* started = std::get_if<RunStarted>(&event)) {
    point_.total = started->total_stages;
    if (sink_.on_run_started) sink_.on_run_started(point_, started->total_stages);
  } else if (const auto* stage = std::get_if<StageStarted>(&event)) {
    const Clock::time_point now = Clock::now();
    // A stage that starts again replaces its entry, so its elapsed time and beat count begin anew.
    running_[stage->node_id] = Started{*stage, now, now + interval_, 0};
    latest_ = stage->node_id;
    if (sink_.on_stage_started) sink_.on_stage_started(point_, *stage);
    // Unlocked first so that the woken thread need not block on the mutex. It must wake because it
    // may be waiting with no deadline, or on that of an earlier stage.
    lock.unlock();
    wake_.notify_all();
  } else if (const auto* finished = std::get_if<StageFinished>(&event)) {
    // Erased before the duplicate check, so a repeated end still stops the reports though it is
    // not counted.
    running_.erase(finished->node_id);
    if (!ended_.emplace(finished->node_id, true).second) return;
    ++point_.done;
    // With a total of 3, a fourth distinct stage end gives 4 of 4.
    if (point_.total && point_.done > *point_.total) point_.total = point_.done;
    if (sink_.on_stage_finished) sink_.on_stage_finished(point_, *finished);
  } else if (const auto* end = std::get_if<RunFinished>(&event)) {
    running_.clear();
    latest_.clear();
    if (sink_.on_run_finished) sink_.on_run_finished(point_, *end);
  } else if (std::holds_alternative<RunCancelled>(event)) {
    running_.clear();
  }
}

void RunProgress::beat_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The stage that started last is the one at work: a view before it whose end waits for its
    // rows to be read is not reported again and again.
    auto current = running_.find(latest_);
    // Nothing to time: sleep until a stage starts or the destructor wakes the thread.
    if (current == running_.end()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point next = current->second.next_beat;
    // Any wake before the deadline goes back to the top, to look again at the stop flag and the
    // latest stage.
    if (wake_.wait_until(lock, next) != std::cv_status::timeout) continue;
    // The wait released the lock, so the stage may have ended and the old iterator may be invalid.
    current = running_.find(latest_);
    const Clock::time_point now = Clock::now();
    if (current == running_.end() || current->second.next_beat > now) continue;
    Started& started = current->second;
    // Counted from now, not from the missed deadline, so a late wake does not cause a burst of
    // reports.
    started.next_beat = now + interval_;
    ++started.beats;
    RunningStage report{started.stage.node_id, started.stage.label, started.stage.kind,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - started.since), started.beats};
    sink_.on_still_running(point_, report);
  }
}

std::string progress_duration_text(std::chrono::milliseconds elapsed) {
  const auto ms = elapsed.count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  // Tenths are cut, not rounded: 1999 ms gives "1.9 s".
  return fmt::format("{}.{} s", ms / 1000, (ms % 1000) / 100);
}

std::unique_ptr<RunProgress> terminal_run_progress(std::function<void(const std::string&)> write,
                                                   std::chrono::milliseconds interval) {
  // The three handlers share one writer, which lives as long as any of them.
  auto shared_write = std::make_shared<std::function<void(const std::string&)>>(std::move(write));
  RunProgressSink sink;
  sink.on_stage_started = [shared_write](const RunProgressPoint&, const StageStarted& stage) {
    const bool labelled = !trim_view(stage.label).empty() && stage.label != stage.node_id;
    (*shared_write)(labelled ? fmt::format("  started  {} ({})\n", stage.node_id, stage.label)
                             : fmt::format("  started  {}\n", stage.node_id));
  };
  sink.on_stage_finished = [shared_write](const RunProgressPoint& point, const StageFinished& stage) {
    std::string line = fmt::format("  {:<8} {}", status_name(stage.status), stage.node_id);
    if (stage.rows) line += fmt::format(" ({} rows)", *stage.rows);
    line += fmt::format(" in {}", progress_duration_text(std::chrono::milliseconds(stage.duration_ms)));
    line += point.total ? fmt::format(" [{} of {}]\n", point.done, *point.total) : fmt::format(" [{}]\n", point.done);
    if (stage.error && !trim_view(*stage.error).empty()) {
      const std::string_view error = *stage.error;
      line += fmt::format("  {}\n", trim_view(error.substr(0, error.find('\n'))));
    }
    (*shared_write)(line);
  };
  sink.on_still_running = [shared_write](const RunProgressPoint&, const RunningStage& stage) {
    (*shared_write)(fmt::format("  running  {} for {}\n", stage.node_id, progress_duration_text(stage.elapsed)));
  };
  return std::make_unique<RunProgress>(std::move(sink), interval);
}

}  // namespace sorbel
