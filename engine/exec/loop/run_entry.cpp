#include "engine/exec/loop/run_entry.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/exec/error_category.h"

namespace sorbel {

namespace {

// The run's time-limit watchdog. It waits for the end of the run for at most the deadline's
// seconds; when the time passes first it marks the deadline fired and then raises the cancel
// flag, which every DuckDB wait and the run loop poll.
class DeadlineWatchdog {
 public:
  DeadlineWatchdog(std::shared_ptr<RunDeadline> deadline, std::shared_ptr<std::atomic<bool>> cancel)
      : deadline_(std::move(deadline)), cancel_(std::move(cancel)) {
    thread_ = std::thread([this] { watch(); });
  }
  DeadlineWatchdog(const DeadlineWatchdog&) = delete;
  DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;
  // Tells the watchdog the run has ended and waits for it.
  ~DeadlineWatchdog() {
    {
      std::lock_guard lock(mu_);
      run_ended_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    // A limit too far away to represent as a moment means no limit: wait for the run's end.
    std::unique_lock lock(mu_);
    if (deadline_->seconds > RunDeadline::kLongestWaitSeconds) {
      cv_.wait(lock, [this] { return run_ended_; });
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_->seconds);
    if (cv_.wait_until(lock, until, [this] { return run_ended_; })) return;
    deadline_->fired.store(true);
    cancel_->store(true);
  }

  std::shared_ptr<RunDeadline> deadline_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool run_ended_ = false;
  std::thread thread_;
};

constexpr std::string_view kReplyOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr std::string_view kReplyRetry =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\nConnection: close\r\n\r\nretry";

}  // namespace

void answer_held_connections(Locked<std::vector<HeldConnection>>& held, bool ok) {
  std::vector<HeldConnection> connections;
  {
    std::lock_guard lock(held.mu);
    connections = std::move(held.value);
    held.value.clear();
  }
  // Every reply is written before any connection is closed, so that one slow client does not
  // hold back the answers of the others. A client that has gone away only fails its own write.
  for (auto& c : connections) c.write(ok ? kReplyOk : kReplyRetry);
  for (auto& c : connections) c.finish();
}

void finish_run_end_actions(Locked<std::vector<RunEndAction>>& actions, bool ok) {
  std::vector<RunEndAction> taken;
  {
    std::lock_guard lock(actions.mu);
    taken = std::move(actions.value);
    actions.value.clear();
  }
  for (auto& action : taken) action(ok);
}

void leave_for_run_end(const EngineContext& ctx, RunEndAction action) {
  if (!ctx.run_end_actions) {
    action(true);
    return;
  }
  std::lock_guard lock(ctx.run_end_actions->mu);
  ctx.run_end_actions->value.push_back(std::move(action));
}

namespace {

RunResult run_pipeline_with_watchdog(const EngineContext& ctx, const PipelineDoc& doc,
                                     const std::optional<std::string>& target_node,
                                     const std::optional<std::string>& pipeline_name,
                                     std::optional<RunStart> early_start,
                                     const EventCallback& on_event = EventCallback()) {
  EngineContext run_ctx = clone_engine_context(ctx);
  if (!run_ctx.cancel) run_ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  // Each run, a sub-run included, answers exactly the webhook connections held during it.
  auto held = std::make_shared<Locked<std::vector<HeldConnection>>>();
  run_ctx.held_connections = held;
  auto end_actions = std::make_shared<Locked<std::vector<RunEndAction>>>();
  run_ctx.run_end_actions = end_actions;

  // A sub-run shares its parent's deadline and never arms a second one.
  std::shared_ptr<RunDeadline> new_deadline;
  if (!ctx.deadline && doc.maxRunSeconds && *doc.maxRunSeconds != 0) {
    new_deadline = std::make_shared<RunDeadline>();
    new_deadline->seconds = *doc.maxRunSeconds;
    run_ctx.deadline = new_deadline;
  }

  RunResult result;
  {
    std::optional<DeadlineWatchdog> watchdog;
    if (new_deadline) watchdog.emplace(new_deadline, run_ctx.cancel);
    result = execute_run_loop(run_ctx, doc, target_node, pipeline_name, on_event, std::move(early_start));
  }
  // The watchdog has ended. A fired deadline leaves the handle usable for a further run; a
  // cancel request from elsewhere stays set.
  if (new_deadline && new_deadline->fired.load()) run_ctx.cancel->store(false);
  answer_held_connections(*held, result.status == RunStatus::Ok);
  finish_run_end_actions(*end_actions, result.status == RunStatus::Ok);
  return result;
}

}  // namespace

RunResult run_engine_pipeline(const EngineContext& ctx, const PipelineDoc& doc,
                              const std::optional<std::string>& pipeline_name,
                              std::optional<RunStart> early_start, const EventCallback& on_event) {
  return run_pipeline_with_watchdog(ctx, doc, std::nullopt, pipeline_name, std::move(early_start), on_event);
}

RunResult run_engine_pipeline_to_target(const EngineContext& ctx, const PipelineDoc& doc,
                                        const std::string& target_node,
                                        const std::optional<std::string>& pipeline_name) {
  return run_pipeline_with_watchdog(ctx, doc, target_node, pipeline_name, std::nullopt);
}

RunResult run_engine_pipeline_with_events(const EngineContext& ctx, const PipelineDoc& doc,
                                          const std::optional<std::string>& target_node,
                                          const std::optional<std::string>& pipeline_name,
                                          const EventCallback& on_event) {
  return run_pipeline_with_watchdog(ctx, doc, target_node, pipeline_name, std::nullopt, on_event);
}

RunResult failed_run_result(std::chrono::steady_clock::time_point start, std::string message) {
  RunResult result;
  result.status = RunStatus::Error;
  result.category = std::string(category_word(categorize_error(message)));
  result.error = std::move(message);
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count());
  return result;
}

std::string engine_not_installed_error(const std::filesystem::path& duckdb_bin) {
  return fmt::format(
      "DuckDB engine not found at {}. In the desktop app, install it from Setup. Otherwise point "
      "SORBEL_DUCKDB_BIN (or --duckdb) at a DuckDB CLI, or install one on PATH.",
      duckdb_bin.string());
}

}  // namespace sorbel
