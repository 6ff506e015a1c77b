#include "engine/records/run_recording.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/exec/run_status.h"
#include "engine/records/run_metrics.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Each part is preceded by its byte length as a little-endian 64-bit number, so no two
// different part lists feed the same bytes.
void append_length_prefixed(std::string& out, std::string_view part) {
  std::uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(part);
}

}  // namespace

std::string history_lock_name(std::string_view pipeline) {
  return "history-" + ascii_lower(pipeline);
}

namespace {

// Starts `work` on a thread of its own that first runs on another processor than its creator's.
// A new thread is often queued behind its creator on the creator's processor, and while the
// creator is busy it waits out the creator's time slice (milliseconds) although other
// processors are idle; the bookkeeping's threads each have well under a millisecond of work
// before their file reaches the disk. Once running, the thread takes back every processor it
// may use. With one processor to use, nothing is moved.
template <class Work>
std::jthread start_beside(Work work) {
  struct Gate {
    cpu_set_t allowed{};
    bool moved = false;
    std::atomic<bool> open{false};
  };
  auto gate = std::make_shared<Gate>();
  std::jthread thread([gate, work = std::move(work)]() mutable {
    gate->open.wait(false);
    if (gate->moved) (void)::sched_setaffinity(0, sizeof gate->allowed, &gate->allowed);
    work();
  });
  if (::sched_getaffinity(0, sizeof gate->allowed, &gate->allowed) == 0 && CPU_COUNT(&gate->allowed) > 1) {
    cpu_set_t others = gate->allowed;
    if (const int here = ::sched_getcpu(); here >= 0 && here < CPU_SETSIZE) CPU_CLR(here, &others);
    gate->moved = CPU_COUNT(&others) > 0 &&
                  ::pthread_setaffinity_np(thread.native_handle(), sizeof others, &others) == 0;
  }
  gate->open.store(true);
  gate->open.notify_one();
  return thread;
}

// The new metrics document, made on a thread of its own: the current file is read at once,
// before the history's lock is even taken, and the document is made once the history is handed
// over (or not at all when none is). The document is handed back before the thread lets go of
// what it read. Leaving the scope without handing a history over stops it.
class MetricsMaker {
 public:
  MetricsMaker(const fs::path& ws, std::string_view pipeline)
      : made_future_(made_.get_future()),
        thread_(start_beside([this, &ws, pipeline, ready = handed_.get_future()]() mutable {
          MetricsFileCopy early;
          try {
            early = MetricsFileCopy::read(ws);
            const std::vector<RunRecord>* history = ready.get();
            std::optional<Result<PreparedMetrics>> made;
            if (history) made = prepare_metrics_file(ws, KnownHistory{pipeline, history}, &early);
            made_.set_value(std::move(made));
          } catch (...) {
            made_.set_exception(std::current_exception());
          }
        })) {}
  MetricsMaker(const MetricsMaker&) = delete;
  MetricsMaker& operator=(const MetricsMaker&) = delete;
  ~MetricsMaker() {
    if (!handed_over_) handed_.set_value(nullptr);
  }

  void hand_over(const std::vector<RunRecord>* history) {
    handed_over_ = true;
    handed_.set_value(history);
  }
  // Waits for the document; what the making threw is thrown here.
  std::optional<Result<PreparedMetrics>> take() { return made_future_.get(); }

 private:
  std::promise<const std::vector<RunRecord>*> handed_;
  bool handed_over_ = false;
  std::promise<std::optional<Result<PreparedMetrics>>> made_;
  std::future<std::optional<Result<PreparedMetrics>>> made_future_;
  std::jthread thread_;  // last: started once the members it uses are there, joined first
};

}  // namespace

Result<void> record_run_history(const fs::path& ws, std::string_view pipeline,
                                const RunRecord& record) {
  TRY(check_run_history_name(pipeline));
  const fs::path runs = ws / "runs";
  std::error_code ec;
  fs::create_directories(runs, ec);
  if (ec) return other_error(fmt::format("cannot create {}: {}", runs.string(), ec.message()));
  // The new metrics document needs only the history in hand: it is made while the history is
  // read, written and synced, and put in place only once the history is, so a history that fails
  // to be written leaves the metrics file as it was.
  std::vector<RunRecord> history;  // before the maker, which reads it until it is joined
  MetricsMaker metrics(ws, pipeline);
  // Without the lock a concurrent append could be lost, so a lock that cannot be had fails
  // the append rather than writing unlocked.
  TRY_ASSIGN(StoreLock lock, acquire_store_lock(ws, history_lock_name(pipeline)));
  auto read = read_run_history(ws, pipeline);
  if (!read) {
    // Up to 50 records are in that file: it is kept under a new name for a person to look
    // at, and the history starts again with this run. Said once: the next run finds the new
    // file. A file that cannot even be moved is not replaced: the record is lost instead.
    TRY_ASSIGN(fs::path aside, set_aside_run_history(ws, pipeline));
    std::fputs(fmt::format("sorbel: the run history {} could not be read ({}); it was kept as {} "
                           "and a new history starts with this run.\n",
                           run_history_path(ws, pipeline).string(), read.error(), aside.string())
                   .c_str(),
               stderr);
    read = std::vector<RunRecord>{};
  }
  history = std::move(*read);
  history.push_back(record);
  if (history.size() > kKeptHistoryEntries)
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kKeptHistoryEntries));
  for (std::size_t i = 0; i + 1 < history.size(); ++i) history[i].nodes.clear();
  const fs::path target = run_history_path(ws, pipeline);
  metrics.hand_over(&history);
  auto staged = StagedFile::write(target, run_history_text(history), /*sync=*/true);
  if (!staged) return other_error(staged.error().message());
  if (auto placed = staged->place(); !placed) return other_error(placed.error().message());
  if (auto event = record_materialization_event(ws, pipeline, record); !event) {
    std::fputs(fmt::format("sorbel: {}; published but its materialization event was not recorded "
                           "({}). Downstream triggers will not see it until the log is "
                           "reconciled.\n",
                           pipeline, event.error())
                   .c_str(),
               stderr);
  }
  if (auto made = metrics.take(); made && *made) (void)(*made)->place();
  return {};
}

std::optional<Event> build_materialization_event(const fs::path& ws, std::string_view pipeline,
                                                 const RunRecord& record) {
  if (record.status != "ok" || record.incomplete) return std::nullopt;
  std::vector<std::string> written;
  for (const auto& touch : record.assets)
    if (touch.direction == "write") written.push_back(touch.id);
  if (written.empty()) return std::nullopt;
  Event e;
  if (record.run_id) {
    if (auto receipt = load_run_receipt(ws, *record.run_id); receipt && *receipt) {
      e.releaseId = (*receipt)->releaseId;
      e.partitionKey = (*receipt)->partitionKey;
    }
  }
  std::string fed;
  append_length_prefixed(fed, pipeline);
  append_length_prefixed(fed, record.run_id.value_or(""));
  append_length_prefixed(fed, record.at);
  append_length_prefixed(fed, e.releaseId.value_or(""));
  e.eventId = "mat-" + sha256_hex(fed).substr(0, 16);
  e.pipelineId = std::string(pipeline);
  e.runId = record.run_id;
  e.trigger = record.trigger;
  e.committedAt = record.at;
  e.assets = std::move(written);
  return e;
}

std::expected<std::optional<Event>, std::string> record_materialization_event(
    const fs::path& ws, std::string_view pipeline, const RunRecord& record) {
  auto event = build_materialization_event(ws, pipeline, record);
  if (!event) return std::optional<Event>();
  if (auto appended = append_materialization_event(ws, *event); !appended)
    return std::unexpected(appended.error());
  return event;
}

bool record_run_history_or_warn(const fs::path& ws, std::string_view pipeline,
                                const RunRecord& record) {
  auto recorded = record_run_history(ws, pipeline, record);
  if (recorded) return true;
  std::fputs(fmt::format("sorbel: the {} run finished but its record could not be written ({}). "
                         "It is missing from run history, freshness and alerting, and nothing "
                         "subscribed to what it published will be triggered by it.\n",
                         pipeline, recorded.error().message())
                 .c_str(),
             stderr);
  return false;
}

bool record_finished_run(const std::filesystem::path& workspace, const std::string& run_name,
                         RunReceipt receipt, const RunResult& result, std::string_view trigger) {
  const std::string run_id = receipt.runId;
  // The receipt's last write and the history append each wait for their file to reach the disk.
  // Made side by side, the two waits overlap (the file system commits both in one go) instead
  // of adding up; each file is still written, synced and renamed in that order, and both are on
  // the disk before this returns. Neither needs the other: the history's materialization event
  // reads only what the receipt's first write already holds.
  // Whatever the receipt's write throws reaches the caller as it did when it ran here.
  std::exception_ptr receipt_failure;
  std::jthread receipt_writer = start_beside([&workspace, &result, &receipt_failure, receipt = std::move(receipt)]() mutable {
    try {
      finish_run_record(workspace, std::move(receipt), std::string(status_name(result.status)),
                        collect_receipt_nodes(result));
    } catch (...) {
      receipt_failure = std::current_exception();
    }
  });
  RunRecord record = build_run_record(workspace, run_name, result, trigger);
  record.run_id = run_id;
  const bool recorded = record_run_history_or_warn(workspace, run_name, record);
  receipt_writer.join();
  if (receipt_failure) std::rethrow_exception(receipt_failure);
  return recorded;
}

}  // namespace sorbel
