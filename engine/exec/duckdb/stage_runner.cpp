#include "engine/exec/duckdb/stage_runner.h"

#include "engine/exec/duckdb/count_plan.h"


#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/context/sql_screen.h"
#include "engine/base/files/early_sync.h"
#include "engine/base/process/child_process.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unclosed_exit.h"
#include "engine/base/utf8.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/error_text.h"
#include "engine/exec/duckdb/failure_origin.h"
#include "engine/exec/duckdb/session_preamble.h"
#include "engine/exec/error_category.h"
#include "engine/exec/masking/masking.h"
#include "engine/exec/duckdb/readbacks.h"
#include "engine/exec/duckdb/run_database.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/duckdb/scan_tally.h"
#include "engine/exec/duckdb/database_file_guard.h"
#include "engine/exec/duckdb/sink_partials.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/stage_script.h"

namespace sorbel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Outcome notes

namespace {

constexpr std::size_t kMaxArtifacts = 1000;

}  // namespace

NoteMaps build_note_maps(const PipelineDoc& doc) {
  NoteMaps maps;
  for (auto& entry : next_row_count_log_node(doc.nodes)) {
    maps.row_count[entry.node_id] = std::move(entry.label);
  }
  for (auto& watch : next_qa_reject_watch(doc)) {
    maps.quality[watch.node_id] =
        QualityRoute{std::move(watch.label), std::move(watch.upstream), watch.reject_connected};
  }
  return maps;
}

void emit_run_notes(const std::vector<PlanStage>& stages,
                    std::map<std::string, NodeRunStatus>& statuses, const NoteMaps& notes,
                    const EventCallback& on_event, const WarnedRowCounter& count_warned) {
  auto emit = [&](RunLogEvent event) {
    if (on_event) on_event(std::move(event));
  };
  auto add_note = [](NodeRunStatus& status, const std::string& message) {
    auto& note = status.note;
    if (note && !trim_view(*note).empty()) {
      note = fmt::format("{}; {}", *note, message);
    } else {
      note = message;
    }
  };
  // A check set to warn keeps every row: what it found is said here, or nowhere.
  for (const auto& stage : stages) {
    if (!stage.warn_count_sql || !count_warned) continue;
    auto check = statuses.find(stage.node_id);
    if (check == statuses.end() || check->second.status != NodeStatus::Ok) continue;
    std::optional<std::uint64_t> failed = count_warned(*stage.warn_count_sql);
    if (!failed || *failed == 0) continue;
    std::string message = fmt::format(
        "{} rows failed the check and were kept, as On failure is set to warn",
        *failed);
    add_note(check->second, message);
    emit(LogMessage{stage.node_id, "warn", fmt::format("{}: {}", stage.label, message)});
  }
  for (const auto& stage : stages) {
    auto route = notes.quality.find(stage.node_id);
    if (route == notes.quality.end()) continue;
    auto input = statuses.find(route->second.input);
    auto check = statuses.find(stage.node_id);
    if (input == statuses.end() || check == statuses.end()) continue;
    if (!input->second.rows || !check->second.rows) continue;
    if (*input->second.rows <= *check->second.rows) continue;
    std::uint64_t dropped = *input->second.rows - *check->second.rows;
    std::string message =
        route->second.reject_connected
            ? fmt::format("{} rows failed the check and went to its reject port", dropped)
            : fmt::format("{} rows failed the check and were dropped: nothing is connected to its "
                          "reject port",
                          dropped);
    auto& note = check->second.note;
    if (note && !trim_view(*note).empty()) {
      note = fmt::format("{}; {}", *note, message);
    } else {
      note = message;
    }
    if (!route->second.reject_connected) {
      emit(LogMessage{stage.node_id, "warn", fmt::format("{}: {}", route->second.label, message)});
    }
  }
  for (const auto& stage : stages) {
    auto label = notes.row_count.find(stage.node_id);
    if (label == notes.row_count.end()) continue;
    auto status = statuses.find(stage.node_id);
    if (status == statuses.end() || !status->second.rows) continue;
    emit(LogMessage{stage.node_id, "info",
                    fmt::format("{}: {} rows", label->second, *status->second.rows)});
  }
}

WarnedRowCounter warned_row_counter(const EngineContext& ctx, const std::string& database) {
  return [&ctx, database](const std::string& select_sql) {
    return stage_row_count(ctx, database, std::nullopt, fmt::format("({})", select_sql), {});
  };
}

bool run_is_unchanged(const std::map<std::string, NodeRunStatus>& statuses) {
  bool any_unchanged = std::any_of(statuses.begin(), statuses.end(),
                                   [](const auto& s) { return s.second.status == NodeStatus::Unchanged; });
  bool wrote = std::any_of(statuses.begin(), statuses.end(), [](const auto& s) {
    return s.second.kind == "sink" && s.second.rows.value_or(0) > 0;
  });
  return any_unchanged && !wrote;
}

bool cap_artifacts(std::vector<ArtifactRef>& artifacts) {
  if (artifacts.size() <= kMaxArtifacts) return false;
  artifacts.resize(kMaxArtifacts);
  return true;
}

std::string stage_reference(const PlanStage& stage) {
  if (trim_view(stage.label).empty() || stage.label == stage.node_id) return stage.node_id;
  return fmt::format("{} ({})", stage.label, stage.node_id);
}

std::optional<RunCutShort> run_cut_short(const EngineContext& ctx, bool cancelled, bool budget,
                                         bool failed) {
  if (cancelled) return time_limit_message(ctx.deadline, true) ? RunCutShort::TimedOut : RunCutShort::Cancelled;
  if (budget) return RunCutShort::Budget;
  if (failed) return RunCutShort::Failed;
  return std::nullopt;
}

namespace {

std::uint64_t time_limit_seconds(const EngineContext& ctx) { return ctx.deadline ? ctx.deadline->seconds : 0; }

}  // namespace

StageFinished stopped_stage_finished(const PlanStage& stage, std::uint64_t duration_ms) {
  StageFinished finished;
  finished.node_id = stage.node_id;
  finished.kind = stage_kind(stage);
  finished.status = NodeStatus::Stopped;
  finished.duration_ms = duration_ms;
  return finished;
}

NodeRunStatus finished_stage_status(const PlanStage& stage, std::optional<std::uint64_t> rows,
                                    std::uint64_t duration_ms) {
  NodeRunStatus record;
  record.status = NodeStatus::Ok;
  record.kind = stage_kind(stage);
  record.component = stage.component_id;
  record.rows = rows;
  record.duration_ms = duration_ms;
  record.note = stage.known_note;
  record.no_relation = stage.no_relation;
  return record;
}

NodeRunStatus stopped_stage_status(const EngineContext& ctx, const PlanStage& stage,
                                   std::uint64_t duration_ms, RunCutShort why, std::string_view left) {
  NodeRunStatus record;
  record.status = NodeStatus::Stopped;
  record.kind = stage_kind(stage);
  record.component = stage.component_id;
  record.duration_ms = duration_ms;
  // A file the run writes through a partial file (or folder) of its own is never touched before
  // the write is proven: the stop removed the partial, and the target is as it was.
  std::string whole;
  if (left.empty() && stage.local_target)
    whole = fmt::format("nothing was written to {}: the write went to a {} of its own beside it, which the stop removed",
                        *stage.local_target, stage.local_file_set ? "folder" : "file");
  const std::string_view outcome = !left.empty()    ? left
                                   : !whole.empty() ? std::string_view(whole)
                                                    : std::string_view("what it wrote may be partial");
  record.note = why == RunCutShort::TimedOut
                    ? fmt::format("stopped by the run's time limit of {}s (maxRunSeconds) while it ran; {}",
                                  time_limit_seconds(ctx), outcome)
                    : fmt::format("stopped: the run was cancelled while it ran; {}", outcome);
  return record;
}

void record_unrun_stages(const EngineContext& ctx, const std::vector<PlanStage>& stages,
                         std::map<std::string, NodeRunStatus>& records, RunCutShort why) {
  std::string note;
  switch (why) {
    case RunCutShort::Failed: note = "not run: an earlier stage failed"; break;
    case RunCutShort::Budget: note = "not run: an earlier stage stopped at its budget"; break;
    case RunCutShort::Cancelled: note = "not run: the run was cancelled before it got here"; break;
    case RunCutShort::TimedOut:
      note = fmt::format("not run: the run's time limit of {}s (maxRunSeconds) ended it before it got here",
                         time_limit_seconds(ctx));
      break;
  }
  for (const auto& stage : stages) {
    if (records.contains(stage.node_id)) continue;
    NodeRunStatus skipped;
    skipped.status = NodeStatus::Skipped;
    skipped.kind = stage_kind(stage);
    skipped.component = stage.component_id;
    skipped.note = note;
    records[stage.node_id] = std::move(skipped);
  }
}

// ---------------------------------------------------------------------------------------------
// The DuckDB process

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
// How often the markers are looked for while the script runs when the folder cannot be watched:
// a stat of the next marker's name, a few microseconds, so that the last one (the files
// published, the run's end under way) is seen within milliseconds.
constexpr auto kMarkerTick = std::chrono::milliseconds(4);
// With the folder watched, each marker wakes the wait as it is written; the look still comes
// this often, should an event be missed, and a cancel is seen within it.
constexpr auto kWatchedMarkerTick = std::chrono::milliseconds(20);

// An inotify watch on the marker folder: a file closed after writing or moved in makes its
// descriptor readable, which wakes the wait for the script at once. Removing the watch as soon as
// the markers are all in (or the script has ended) lets the kernel retire it meanwhile: closing a
// descriptor that still holds a watch waits out the kernel's grace period, 10 ms and more.
class MarkerFolderWatch {
 public:
  explicit MarkerFolderWatch(const fs::path& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    // IN_MODIFY: a line appended to the marker log.
    wd_ = ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY);
    if (wd_ < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MarkerFolderWatch() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  MarkerFolderWatch(const MarkerFolderWatch&) = delete;
  MarkerFolderWatch& operator=(const MarkerFolderWatch&) = delete;

  // The descriptor to wait on; -1 when the folder is not watched.
  int fd() const { return wd_ >= 0 ? fd_ : -1; }
  // Reads the events that woke the wait.
  void drain() const {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  void stop() {
    if (wd_ < 0) return;
    ::inotify_rm_watch(fd_, wd_);
    wd_ = -1;
    drain();
  }

 private:
  int fd_ = -1;
  int wd_ = -1;
};
constexpr int kFinalReadTries = 50;

// Removes the marker folder on every way out; a failure to remove it is of no consequence.
struct MarkerDirGuard {
  fs::path dir;
  ~MarkerDirGuard() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// What the runner learns while the script runs.
class StageFollower {
 public:
  StageFollower(const std::vector<PlanStage>& stages, const std::vector<StageCountPlan>& plans,
                const fs::path& marker_dir, const EventCallback& on_event)
      : stages_(stages), plans_(plans), marker_dir_(marker_dir), on_event_(on_event),
        starts_(stages.size()) {}

  void start(Clock::time_point now) {
    std::fill(starts_.begin(), starts_.end(), now);
    if (!stages_.empty()) {
      const PlanStage& first = stages_.front();
      emit(StageStarted{first.node_id, first.label, stage_kind(first)});
    }
  }

  // Reads the count files that have appeared since the last scan, in stage order.
  void scan(bool final_scan) {
    while (done_ < stages_.size() && !stopped_) {
      // A null-count marker is a line of the folder's marker log; a count is a file of its own.
      if (marks_.marked(done_)) {
        finish_stage(CountMarker{CountMarkerState::NoCount, 0});
        continue;
      }
      fs::path file = count_marker_path(marker_dir_, done_);
      std::error_code ec;
      if (!fs::exists(file, ec)) return;
      CountMarker marker = read_count_marker(file);
      if (marker.state == CountMarkerState::NotReady) {
        if (!final_scan) return;
        for (int i = 0; i < kFinalReadTries && marker.state == CountMarkerState::NotReady; ++i) {
          std::this_thread::sleep_for(kPollStep);
          marker = read_count_marker(file);
        }
        if (marker.state == CountMarkerState::NotReady) {
          stopped_ = true;
          return;
        }
      }
      finish_stage(marker);
    }
  }

  // Gives a stage that finished without a count the count learnt afterwards, and says so in a
  // second StageFinished; the relations that take their count from it get it too. A stage that
  // has a count keeps it.
  void fill_rows(const std::string& node_id, std::uint64_t rows) {
    auto it = statuses_.find(node_id);
    if (it == statuses_.end() || it->second.rows || it->second.status != NodeStatus::Ok) return;
    it->second.rows = rows;
    StageFinished fill;
    fill.node_id = node_id;
    fill.kind = it->second.kind.value_or("transform");
    fill.status = NodeStatus::Ok;
    fill.rows = rows;
    fill.duration_ms = it->second.duration_ms.value_or(0);
    emit(std::move(fill));
    for (std::size_t i = 0; i < stages_.size(); ++i)
      if (stages_[i].node_id == node_id) pass_count_on(i, rows);
  }

  std::size_t done() const { return done_; }
  const std::vector<PlanStage>& stages() const { return stages_; }
  Clock::time_point start_of(std::size_t i) const { return starts_[i]; }
  std::map<std::string, NodeRunStatus>& statuses() { return statuses_; }
  void emit(RunLogEvent event) {
    if (on_event_) on_event_(std::move(event));
  }

 private:
  void finish_stage(const CountMarker& marker) {
    const PlanStage& stage = stages_[done_];
    Clock::time_point now = Clock::now();
    std::uint64_t duration = ms_between(starts_[done_], now);
    std::optional<std::uint64_t> rows;
    if (marker.state == CountMarkerState::Count) {
      rows = marker.count;
    } else if (plans_[done_].way == RowCountWay::SinkProfile) {
      // The write statement's profile is complete once the marker after it exists.
      rows = profiled_write_rows(stage_profile_path(marker_dir_, done_));
    } else if (plans_[done_].way == RowCountWay::FromInput) {
      // Its input's count, when that is known by now; a later one comes through fill_rows.
      if (auto it = statuses_.find(stages_[plans_[done_].input].node_id); it != statuses_.end())
        rows = it->second.rows;
    } else if (stage.is_sink() && stage.main_input) {
      // A sink whose input was counted already writes a null marker: the input's count is
      // what the sink wrote.
      if (auto it = statuses_.find(*stage.main_input); it != statuses_.end()) rows = it->second.rows;
    }

    statuses_[stage.node_id] = finished_stage_status(stage, rows, duration);

    StageFinished finished;
    finished.node_id = stage.node_id;
    finished.kind = stage_kind(stage);
    finished.status = NodeStatus::Ok;
    finished.rows = rows;
    finished.duration_ms = duration;
    emit(std::move(finished));

    // A relation that was not counted on its own still shows what its sink wrote.
    if (stage.is_sink() && stage.main_input && rows) fill_rows(*stage.main_input, *rows);
    if (rows) pass_count_on(done_, *rows);

    ++done_;
    if (done_ < stages_.size()) {
      starts_[done_] = now;
      const PlanStage& next = stages_[done_];
      emit(StageStarted{next.node_id, next.label, stage_kind(next)});
    }
  }

  // The relations whose one reader, at `counted`, passed every row on take its count, and so
  // do the views after it that pass every row of it on.
  void pass_count_on(std::size_t counted, std::uint64_t rows) {
    for (std::size_t i = 0; i < counted; ++i)
      if (plans_[i].way == RowCountWay::FromReader && plans_[i].reader == counted)
        fill_rows(stages_[i].node_id, rows);
    for (std::size_t i = counted + 1; i < stages_.size(); ++i)
      if (plans_[i].way == RowCountWay::FromInput && plans_[i].input == counted)
        fill_rows(stages_[i].node_id, rows);
  }

  const std::vector<PlanStage>& stages_;
  const std::vector<StageCountPlan>& plans_;
  const fs::path& marker_dir_;
  MarkLogReader marks_{marker_dir_};
  const EventCallback& on_event_;
  std::vector<Clock::time_point> starts_;
  std::map<std::string, NodeRunStatus> statuses_;
  std::size_t done_ = 0;
  bool stopped_ = false;
};

// How the DuckDB process ended, as far as the run's outcome cares.
struct ScriptProcessEnd {
  std::optional<std::string> wait_error;  // the process could not be waited for
  bool failed_in_duckdb = false;          // DuckDB exited with an error: -bail stopped the script
  int term_signal = 0;                    // the signal that ended DuckDB, 0 when it exited
  bool cancelled = false;
  std::string stderr_bytes;
};

// Creates the marker folder beside the run database (handing it to `marker_guard`, which
// removes it) and builds the whole-run script that writes its markers there. Returns the
// script and its marker folder, or the message of a run that fails before DuckDB starts: the
// folder could not be made, or the policy screen refuses the script.
std::expected<std::pair<std::string, fs::path>, std::string> build_checked_script(
    const LoopSetup& setup, const std::vector<PlanStage>& stages,
    const std::vector<StageCountPlan>& plans, bool in_memory, MarkerDirGuard& marker_guard) {
  fs::path database = setup.database;
  fs::path private_folder = fs::absolute(database).parent_path();
  auto marker_dir = create_marker_dir(private_folder);
  if (!marker_dir) return std::unexpected(marker_dir.error().message());
  marker_guard.dir = *marker_dir;

  std::string script = in_memory ? std::string(kInMemoryScriptLine) : std::string();
  script += build_stage_script(*marker_dir, database, setup.secrets_sql, stages, plans,
                               setup.ctx.capture_previews, setup.ignore_errors);
  if (auto refusal = screen_sql_for_policy(script)) return std::unexpected(*refusal);
  return std::pair{std::move(script), *marker_dir};
}

// The partial files published while DuckDB was still ending: what each publish said, by stage
// position (nothing for a stage whose file waits for the end).
struct EarlyPublish {
  bool done = false;
  std::vector<std::optional<std::string>> errors;
};

// Once every stage's marker is there, every COPY of the script has closed its file: the partial
// files become their targets right away, while DuckDB closes its database and stops its threads
// (the rename of a large file that replaces another takes as long, freeing the old one's pages).
// The outcome is the same as publishing after the exit, which also publishes every stage that
// finished whatever the exit says.
void publish_finished_partials(const std::vector<PlanStage>& stages,
                               std::vector<std::optional<PartialFile>>& partials, EarlyPublish& early) {
  early.done = true;
  early.errors.assign(stages.size(), std::nullopt);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (!partials[i]) continue;
    if (auto published = partials[i]->publish(); !published) early.errors[i] = published.error().message();
  }
}

// Runs `script` on one DuckDB process with -bail against the run database while `follower`
// reads the count files (it starts with the process: the first tick comes right after the
// start), as soon as `markers` sees one written, and at each tick; `markers` stops watching once
// every marker is in or DuckDB has ended. Once every stage has finished, the partial files are published into `early` while
// DuckDB ends. After a normal end it takes a final scan, after a cancel it sends Cancelled.
// However it ends, DuckDB and whatever it started are gone when this returns. Returns the
// message of a run that could not start DuckDB or feed it; a failed wait is part of the end
// instead.
std::expected<ScriptProcessEnd, std::string> run_script_process(const LoopSetup& setup,
                                                                const std::string& script,
                                                                MarkerFolderWatch& markers,
                                                                StageFollower& follower,
                                                                std::vector<std::optional<PartialFile>>& partials,
                                                                EarlyPublish& early) {
  // The same setup as a DuckDB started ahead on the run database, which this run then takes over.
  ChildSpec spec = script_duckdb_spec(setup.ctx, setup.database);
  spec.input_text = script;

  const std::size_t stage_count = partials.size();
  bool following = false;
  ChildWatch watch;
  watch.cancel = setup.ctx.cancel.get();
  watch.wake_fd = markers.fd();
  watch.tick = watch.wake_fd >= 0 ? kWatchedMarkerTick : kMarkerTick;
  watch.on_tick = [&] {
    if (!following) {
      follower.start(Clock::now());
      following = true;
    }
    markers.drain();
    follower.scan(false);
    if (follower.done() >= stage_count) markers.stop();
    if (!early.done && follower.done() >= stage_count && !setup.ctx.cancelled())
      publish_finished_partials(follower.stages(), partials, early);
  };
  auto child = run_child(spec, watch);
  markers.stop();
  if (!child) {
    switch (child.error().step) {
      case ChildStep::Stdin: return std::unexpected("duckdb stdin not captured");
      case ChildStep::Stdout: return std::unexpected("duckdb stdout not captured");
      case ChildStep::Stderr: return std::unexpected("duckdb stderr not captured");
      case ChildStep::Start:
        return std::unexpected("could not start duckdb: " + os_error_text(child.error().os_error));
      case ChildStep::Wait: break;
    }
  }

  ScriptProcessEnd end;
  if (!child) {
    end.wait_error = fmt::format("duckdb wait: {}", os_error_text(child.error().os_error));
  } else if (child->end == ChildEnd::Cancelled) {
    follower.emit(RunCancelled{});
    end.cancelled = true;
  } else {
    follower.scan(true);
    end.failed_in_duckdb = !child->succeeded();
    end.term_signal = child->term_signal;
    end.stderr_bytes = std::move(child->err);
  }
  return end;
}

// Lays a failure on the stage at `position` (the first that did not finish, or one whose file
// could not be published, or the view a later stage's failure came from): its status becomes
// "error" with `stage_message` and a StageFinished "error" is sent. Returns the run's message,
// which names the stage by label and id before `run_detail` (the stage message when empty).
std::string fail_unfinished_stage(const LoopSetup& setup, const std::vector<PlanStage>& stages,
                                  std::size_t position, StageFollower& follower,
                                  std::string stage_message, std::string_view run_detail = {}) {
  const PlanStage& stage = stages[position];
  // A run whose private folder went from under it says so, whatever DuckDB made of it.
  const std::optional<std::string> gone =
      private_folder_gone_message(setup, run_detail.empty() ? std::string_view(stage_message) : run_detail);
  if (gone) {
    stage_message = fmt::format("{}: {}", stage.node_id, *gone);
    run_detail = *gone;
  }
  // A view blamed after it finished keeps the time it took then.
  auto known = follower.statuses().find(stage.node_id);
  std::uint64_t duration = known != follower.statuses().end() && known->second.duration_ms
                               ? *known->second.duration_ms
                               : ms_between(follower.start_of(position), Clock::now());
  std::string reported_sql = mask_secret_text(stage.sql, setup.masks);

  follower.statuses()[stage.node_id] = failed_stage_status(stage, duration, stage_message, reported_sql);

  StageFinished finished;
  finished.node_id = stage.node_id;
  finished.kind = stage_kind(stage);
  finished.status = NodeStatus::Error;
  finished.duration_ms = duration;
  finished.error = stage_message;
  finished.sql = reported_sql;
  follower.emit(std::move(finished));

  return fmt::format("{}: {}", stage_reference(stage), run_detail.empty() ? stage_message : run_detail);
}

// The stage at `reader` failed because the view at `culprit` did: the reader is recorded as not
// run, naming the view, and the view's finish is no longer counted (its error is laid on it by
// the caller).
void pass_failure_upstream(const std::vector<PlanStage>& stages, std::size_t culprit, std::size_t reader,
                           StageFollower& follower) {
  const PlanStage& stage = stages[reader];
  FailedUpstream skipped =
      failed_upstream_record(stage, stages[culprit], ms_between(follower.start_of(reader), Clock::now()));
  follower.statuses()[stage.node_id] = std::move(skipped.status);
  follower.emit(std::move(skipped.finished));
}

// Publishes the staged and partial files of the stages that finished, then lays any shortfall
// on the first stage that did not finish. When DuckDB failed, that stage's status becomes
// "error" with DuckDB's diagnostic (secrets masked, a known SQL mistake explained; a signal that
// ended DuckDB named first); a failure after every stage finished is the pipeline's. When DuckDB
// exited 0 with a stage's marker missing, it did not run the whole script (it was not DuckDB,
// or it stopped short): an exit code is no proof, the markers are, so that stage fails too.
// Returns the run's error: the wait error first, else the first failed publish, else the
// failure's message; nullopt when none.
std::optional<std::string> attribute_outcome(const LoopSetup& setup,
                                             const std::vector<PlanStage>& stages,
                                             const std::vector<StageCountPlan>& plans,
                                             std::vector<std::optional<PartialFile>>& partials,
                                             const EarlyPublish& early, StageFollower& follower,
                                             bool in_memory, ScriptProcessEnd end) {
  // A failed wait or a cancel says nothing about the markers: its own outcome stands.
  const bool ended_unseen = end.wait_error.has_value() || end.cancelled;
  std::optional<std::string> run_error = std::move(end.wait_error);
  const std::size_t done = follower.done();
  for (std::size_t i = 0; i < done; ++i) {
    // Only a stage whose marker is there has written its whole file; the partial files of the
    // others are removed with `partials`.
    // A file that cannot be moved into place fails the stage that wrote it.
    if (early.done) {
      if (early.errors[i] && !run_error)
        run_error = fail_unfinished_stage(setup, stages, i, follower, *early.errors[i]);
    } else if (partials[i]) {
      if (auto published = partials[i]->publish(); !published && !run_error) {
        run_error = fail_unfinished_stage(setup, stages, i, follower, published.error().message());
      }
    }
    if (auto published = publish_staged_file(stages[i]); !published && !run_error) {
      run_error = fail_unfinished_stage(setup, stages, i, follower, published.error().message());
    }
  }
  // What a stage's write put back of a stopped run before it wrote goes into its record.
  for (std::size_t i = 0; i < done; ++i) {
    if (!partials[i] || partials[i]->recovery_notes().empty()) continue;
    auto status = follower.statuses().find(stages[i].node_id);
    if (status == follower.statuses().end()) continue;
    for (const std::string& line : partials[i]->recovery_notes()) {
      std::optional<std::string>& note = status->second.note;
      note = note && !trim_view(*note).empty() ? fmt::format("{}; {}", *note, line) : line;
    }
  }
  if (!end.failed_in_duckdb) {
    if (done >= stages.size() || ended_unseen) return run_error;
    std::string lost = unfinished_stage_message(stages[done].node_id);
    std::string message = fail_unfinished_stage(setup, stages, done, follower, std::move(lost));
    if (!run_error) run_error = std::move(message);
    return run_error;
  }

  const StageSecretMasks& masks = setup.masks;
  std::string diagnostic = mask_secret_text(duckdb_error_message(utf8_lossy_per_byte(end.stderr_bytes)), masks);
  if (end.term_signal != 0) {
    std::string killed = duckdb_killed_text(end.term_signal);
    diagnostic = diagnostic.empty() ? killed : fmt::format("{}: {}", killed, diagnostic);
  }
  if (done >= stages.size()) {
    if (!run_error) run_error = fmt::format("duckdb pipeline error: {}", diagnostic);
    return run_error;
  }

  std::string message = diagnostic.empty() ? std::string("duckdb exited with error (no diagnostic on stderr)")
                                           : diagnostic;
  // A view that finished is only a query: its rows were first computed by this stage, so the
  // error may be the view's own.
  std::size_t at = done;
  // Without the run's database there is nothing for the search to read.
  if (end.term_signal == 0 && !private_folder_gone_message(setup, message)) {
    // A view copied into a table when it ran was computed whole then.
    auto settled = [&](std::size_t i) { return plans[i].way == RowCountWay::Materialize; };
    FailureProbeSetup probe{setup.ctx, setup.database,
                            setup.secrets_sql + duckdb_session_preamble(setup.ctx.settings, setup.database,
                                                                        std::nullopt)};
    probe.in_memory = in_memory;
    // A session in memory left nothing behind: the search's own session makes what it reads.
    probe.prelude += in_memory ? rebuilt_relations_sql(stages, plans, upstream_views(stages, done, setup.sources_of, nullptr),
                                                       setup.database)
                               : session_relations_sql(stages, done, setup.sources_of, [&](std::size_t i) {
                                   return session_table_body(stages[i], plans[i]);
                                 });
    const auto limit = failure_probe_time_limit(ms_between(follower.start_of(done), Clock::now()));
    if (auto culprit = find_failing_view(probe, stages, done, upstream_views(stages, done, setup.sources_of, settled),
                                         message, limit)) {
      pass_failure_upstream(stages, *culprit, done, follower);
      at = *culprit;
      message = blamed_message(message);
    }
  }
  const PlanStage& stage = stages[at];
  std::optional<std::string> hint = diagnose_list_column_error(message, stage.sql, stage.component_id);
  if (!hint) hint = diagnose_sql_error(message, stage.sql);
  std::string stage_message = hint ? fmt::format("{}: {}", stage.node_id, *hint) : message;
  std::string run_message =
      fail_unfinished_stage(setup, stages, at, follower, std::move(stage_message), hint ? *hint : message);
  if (!run_error) run_error = std::move(run_message);
  return run_error;
}

// Gives the counts the script could not write itself: the sources counted through a later
// statement's profile, and the sinks whose count comes from their write statement's profile
// when that profile cannot be read. When a profile does not prove a count, and the run went
// well, only a sink or a relation the notes need (`needed`) is counted on its own after the
// run; any other source stays without a count rather than be read a second time. A stage
// whose reader did not finish stays without a count.
void count_profiled_stages(const LoopSetup& setup, const std::vector<PlanStage>& stages,
                           const std::vector<StageCountPlan>& plans, StageFollower& follower,
                           const fs::path& marker_dir, bool run_ok, const std::set<std::string>& needed,
                           bool in_memory) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const StageCountPlan& plan = plans[i];
    const PlanStage& stage = stages[i];
    std::optional<std::string> relation;
    std::optional<std::uint64_t> rows;
    if (plan.way == RowCountWay::Tally) {
      if (follower.done() <= plan.reader) continue;
      relation = stage.node_id;
      if (const StageScan* scan = scan_of(stage))
        rows = scan_tally_count(stage_profile_path(marker_dir, plan.reader), *scan);
    } else if (plan.way == RowCountWay::SinkProfile && stage.main_input) {
      if (follower.done() <= i) continue;
      auto status = follower.statuses().find(stage.node_id);
      if (status == follower.statuses().end() || status->second.rows) continue;
      relation = *stage.main_input;
    } else {
      continue;
    }
    const bool recount = plan.way == RowCountWay::SinkProfile || needed.contains(*relation);
    if (!rows && run_ok && recount) {
      if (!in_memory) {
        rows = profile_relation(setup.ctx, setup.database, *relation, true, false).rows;
      } else {
        const auto at = std::find_if(stages.begin(), stages.end(), [&](const PlanStage& s) { return s.node_id == *relation; });
        if (at != stages.end()) {
          const auto positions = relation_with_upstream(stages, static_cast<std::size_t>(at - stages.begin()), setup.sources_of);
          rows = count_rebuilt_relation(setup.ctx, rebuilt_relations_sql(stages, plans, positions, setup.database), *relation);
        }
      }
    }
    if (!rows) continue;
    if (plan.way == RowCountWay::SinkProfile) follower.fill_rows(stage.node_id, *rows);
    follower.fill_rows(*relation, *rows);
  }
}

// The relations whose counts the notes read: quality checks, what feeds them, and nodes that
// log their row count.
std::set<std::string> counted_for_notes(const NoteMaps& notes) {
  std::set<std::string> out;
  for (const auto& [node, label] : notes.row_count) out.insert(node);
  for (const auto& [node, route] : notes.quality) {
    out.insert(node);
    out.insert(route.input);
  }
  return out;
}

// Reads the previews of the stages that finished (sinks have none) from their marker files;
// nothing unless the context captures previews. Not yet masked.
std::vector<NodePreview> collect_previews(const EngineContext& ctx, const std::vector<PlanStage>& stages,
                                          std::size_t done, const fs::path& marker_dir) {
  std::vector<NodePreview> previews;
  if (!ctx.capture_previews) return previews;
  for (std::size_t i = 0; i < done; ++i) {
    if (stages[i].is_sink()) continue;
    previews.push_back(build_stage_preview(stages[i].node_id, schema_marker_path(marker_dir, i),
                                           rows_marker_path(marker_dir, i)));
  }
  return previews;
}

// Ends the run: a passed deadline becomes the run's error (a timed-out run is "error", not
// "cancelled"), the notes' Log events and RunFinished are sent, the previews are masked, and
// the result is made from the follower's statuses.
RunResult finish_script_run(const EngineContext& ctx, const std::string& database,
                            const std::vector<PlanStage>& stages,
                            const ScriptRunReporting& reporting, StageFollower& follower,
                            std::vector<NodePreview> previews, std::optional<std::string> run_error,
                            bool cancelled) {
  auto& statuses = follower.statuses();
  bool timed_out = false;
  if (auto limit = time_limit_message(ctx.deadline, cancelled)) {
    run_error = *limit;
    timed_out = true;
  }
  RunStatus status_word = cancelled && !timed_out ? RunStatus::Cancelled
                          : run_error             ? RunStatus::Error
                                                  : RunStatus::Ok;
  // Every stage of the plan shows in the result: the one DuckDB was running when the run was
  // stopped as "stopped", those it never reached as "skipped".
  const std::optional<RunCutShort> cut_short = run_cut_short(ctx, cancelled, false, run_error.has_value());
  if (auto why = cut_short) {
    if (*why != RunCutShort::Failed && follower.done() < stages.size()) {
      const PlanStage& in_flight = stages[follower.done()];
      if (!statuses.contains(in_flight.node_id)) {
        std::uint64_t ran = ms_between(follower.start_of(follower.done()), Clock::now());
        statuses[in_flight.node_id] = stopped_stage_status(ctx, in_flight, ran, *why);
        follower.emit(stopped_stage_finished(in_flight, ran));
      }
    }
    record_unrun_stages(ctx, stages, statuses, *why);
  }
  if (reporting.settle) reporting.settle(statuses, cut_short);
  emit_run_notes(stages, statuses, reporting.notes, reporting.on_event,
                 warned_row_counter(ctx, database));
  std::uint64_t duration = ms_between(reporting.run_start, Clock::now());
  follower.emit(RunFinished{status_word, duration});

  mask_previews(previews, reporting.mask_plan);

  RunResult result;
  result.status = status_word;
  result.duration_ms = duration;
  result.unchanged = run_is_unchanged(statuses);
  result.nodes = std::move(statuses);
  result.preview = std::move(previews);
  if (run_error) {
    result.category = std::string(category_word(categorize_error(*run_error)));
    result.error = std::move(run_error);
  }
  return result;
}

// The run of a script that never started because the sink at `at` could not make its partial
// file: the failure is that sink's (its record, its event, the run's error naming it), and every
// other stage is recorded as not run ("not run: {sink} failed before any stage began"). No
// position: the run's error alone.
RunResult unstaged_sink_result(const LoopSetup& setup, const std::vector<PlanStage>& stages, std::size_t at,
                               const ScriptRunReporting& reporting, std::string message) {
  if (at >= stages.size()) return failed_run_result(reporting.run_start, std::move(message));
  const PlanStage& stage = stages[at];
  RunResult result = failed_run_result(reporting.run_start, fmt::format("{}: {}", stage_reference(stage), message));
  std::string reported_sql = mask_secret_text(stage.sql, setup.masks);
  result.nodes[stage.node_id] = failed_stage_status(stage, 0, message, reported_sql);
  for (const PlanStage& other : stages) {
    if (result.nodes.contains(other.node_id)) continue;
    NodeRunStatus skipped;
    skipped.status = NodeStatus::Skipped;
    skipped.kind = stage_kind(other);
    skipped.component = other.component_id;
    skipped.note = fmt::format("not run: {} failed before any stage began", stage.node_id);
    result.nodes[other.node_id] = std::move(skipped);
  }
  if (reporting.on_event) {
    StageFinished finished;
    finished.node_id = stage.node_id;
    finished.kind = stage_kind(stage);
    finished.status = NodeStatus::Error;
    finished.duration_ms = 0;
    finished.error = std::move(message);
    finished.sql = std::move(reported_sql);
    reporting.on_event(std::move(finished));
  }
  return result;
}

RunResult run_stage_script(const LoopSetup& setup, const std::vector<PlanStage>& stages,
                           const ScriptRunReporting& reporting) {
  // Declared first so that it is removed last, after the process is gone.
  MarkerDirGuard marker_guard;
  // Every partial file exists before DuckDB starts; those not published by attribute_outcome
  // go with `staged`, however this returns (DuckDB has ended by then).
  std::size_t unstaged = stages.size();
  auto staged = stage_script_sink_writes(stages, &unstaged);
  if (!staged) return unstaged_sink_result(setup, stages, unstaged, reporting, staged.error().message());
  const std::set<std::string> needed = counted_for_notes(reporting.notes);
  const std::vector<StageCountPlan> plans =
      plan_row_counts(staged->stages, setup.ctx.capture_previews, setup.ignore_errors, needed);
  // A session that nothing reads afterwards, or that whatever reads it can make again, stays in memory.
  const bool in_memory = !script_run_needs_database_file(staged->stages, plans);
  auto built = build_checked_script(setup, staged->stages, plans, in_memory, marker_guard);
  if (!built) return failed_run_result(reporting.run_start, std::move(built).error());
  const auto& [script, marker_dir] = *built;

  // The DuckDB files the sinks write in place, noted before DuckDB starts.
  std::vector<std::optional<DatabaseFileGuard>> databases(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i)
    if (stages[i].sink && stages[i].sink->database_file)
      databases[i] = DatabaseFileGuard::note(*stages[i].sink->database_file);
  StageFollower follower(stages, plans, marker_dir, reporting.on_event);
  EarlyPublish early;
  // Made before DuckDB starts, so that no marker is written unseen; closed once the run is
  // over, long after its watch was removed.
  MarkerFolderWatch markers(marker_dir);
  // The sinks' files are synced in steps while DuckDB writes them: their sync at publishing then
  // waits only for the last step's.
  std::vector<const PlanStage*> writing;
  std::vector<const PartialFile*> partial_files;
  for (const PlanStage& stage : staged->stages) writing.push_back(&stage);
  for (const std::optional<PartialFile>& partial : staged->partials) partial_files.push_back(partial ? &*partial : nullptr);
  EarlySync synced_early(files_written_for_targets(writing, partial_files));
  auto end = run_script_process(setup, script, markers, follower, staged->partials, early);
  synced_early.stop();
  if (!end) return failed_run_result(reporting.run_start, std::move(end).error());
  const bool cancelled = end->cancelled;

  std::optional<std::string> run_error =
      attribute_outcome(setup, stages, plans, staged->partials, early, follower, in_memory, std::move(*end));
  // The database file of the stage DuckDB was running when it stopped goes back as it was (the
  // stages after it never started); its error says so.
  if (const std::size_t i = follower.done(); i < stages.size() && databases[i]) {
    const std::string undone = databases[i]->restore();
    auto status = follower.statuses().find(stages[i].node_id);
    if (status != follower.statuses().end() && status->second.error)
      *status->second.error = fmt::format("{}; {}", *status->second.error, undone);
    if (run_error && !cancelled) *run_error = fmt::format("{}; {}", *run_error, undone);
  }
  // The script was built from the staged stages: the tallies are planned over the same text.
  count_profiled_stages(setup, staged->stages, plans, follower, marker_dir, !run_error && !cancelled,
                        needed, in_memory);
  std::vector<NodePreview> previews = collect_previews(setup.ctx, stages, follower.done(), marker_dir);
  return finish_script_run(setup.ctx, setup.database, stages, reporting, follower, std::move(previews),
                           std::move(run_error), cancelled);
}

}  // namespace

RunResult run_duckdb_stage(const LoopSetup& setup, const std::vector<PlanStage>& stages,
                           const ScriptRunReporting& reporting) {
  try {
    return run_stage_script(setup, stages, reporting);
  } catch (const std::exception& e) {
    // Unwinding has already killed the process and removed the marker folder.
    return failed_run_result(reporting.run_start,
                             fmt::format("internal error during the run: {}", e.what()));
  } catch (...) {
    return failed_run_result(reporting.run_start, "internal error during the run");
  }
}

}  // namespace sorbel
