#include "engine/maintenance/interrupted_runs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/process/liveness.h"
#include "engine/exec/run_status.h"
#include "engine/incremental/backfill_store.h"
#include "engine/records/receipt_index.h"
#include "engine/records/openlineage.h"
#include "engine/records/run_log_search.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "engine/state/pending_batch.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A run is still under way when its process lives and is another one, or when it is this
// process and the run is among those it has started and not finished.
bool still_running(const RunReceipt& receipt) {
  if (!receipt.pid) return false;
  if (*receipt.pid != static_cast<std::uint32_t>(::getpid())) return process_is_alive(*receipt.pid);
  auto active = lock_active_runs();
  return active.ids.contains(receipt.runId);
}

// What a killed run's pending batch tells of it: the nodes that had finished before its first
// sink wrote, and for each sink that its batch may have landed (the next run of the pipeline
// asks a sink that keeps its batches, and says what it found).
void record_pending_batch_nodes(const fs::path& ws, RunReceipt& receipt) {
  if (!receipt.nodes.empty()) return;
  auto batch = read_pending_batch(pending_batch_path_in(ws, receipt.pipelineName));
  if (!batch || !*batch || (*batch)->batch_id != receipt.runId) return;
  for (const std::string& node : (*batch)->finished) receipt.nodes[node] = ReceiptNode{"ok", std::nullopt, {}, {}, {}, {}};
  for (const PendingBatchSink& sink : (*batch)->sinks) {
    ReceiptNode node;
    node.status = "stopped";
    node.kind = "sink";
    node.note = sink.keeps_batch_id
                    ? std::string("the batch may have landed: the run was stopped after its marks were recorded and "
                                  "before they were saved; the next run asks the sink whether it landed")
                    : std::string("the batch may have landed: the run was stopped after its marks were recorded and "
                                  "before they were saved, and the sink keeps no record of the batches it wrote");
    receipt.nodes[sink.node] = std::move(node);
  }
}

// What a killed run wrote of its nodes in its run log before it died: the nodes that finished
// keep the outcome, rows and time their finish event gave; the one that had started last and not
// finished was running when the run's process was killed, and is "stopped", a sink with what
// became of its writes; a view whose finish the log held back is "stopped" as unproven. Nodes never started stay absent. Fills only nodes the receipt does not
// have already (a pending batch's record says more of its sinks than the log can).
void record_logged_nodes(const fs::path& ws, RunReceipt& receipt) {
  struct Logged {
    std::string kind;
    bool finished = false;
    std::string status;
    std::optional<std::uint64_t> rows;
    std::optional<std::uint64_t> duration_ms;
    std::uint64_t started_at = 0;  // the place of its last start among the run's starts
  };
  std::uint64_t starts = 0;
  std::map<std::string, Logged> logged;
  std::vector<std::string> order;
  search_run_log(ws, run_log_folder(ws), receipt.runId, [&](std::string_view line) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) return;
    const auto text = [&](const char* key) -> std::string {
      const auto it = event.find(key);
      return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
      const auto it = event.find(key);
      if (it == event.end() || !it->is_number_unsigned()) return std::nullopt;
      return it->get<std::uint64_t>();
    };
    const std::string name = text("event");
    const std::string node = text("node_id");
    if (node.empty() || (name != "stage_started" && name != "stage_finished")) return;
    auto [it, added] = logged.try_emplace(node);
    if (added) order.push_back(node);
    Logged& entry = it->second;
    if (const std::string kind = text("kind"); !kind.empty()) entry.kind = kind;
    if (name == "stage_started") {
      // A stage started again (a retry) has not finished until its next finish event.
      entry.finished = false;
      entry.started_at = ++starts;
      return;
    }
    const std::string status = text("status");
    if (!parse_node_status(status)) return;
    entry.finished = true;
    entry.status = status;
    entry.rows = count("rows");
    entry.duration_ms = count("duration_ms");
  });
  for (const std::string& id : order) {
    if (receipt.nodes.contains(id)) continue;
    const Logged& entry = logged.at(id);
    ReceiptNode node;
    if (!entry.kind.empty()) node.kind = entry.kind;
    if (entry.finished) {
      node.status = entry.status;
      node.rows = entry.rows;
      node.durationMs = entry.duration_ms;
    } else if (entry.started_at != starts) {
      // The stages of a run go one at a time: a later stage started, so this one had ended.
      // Only a view's finish is held back until a stage reads it (the run log's writer), and
      // whether its query holds was to show in the stage the kill stopped.
      node.status = "stopped";
      node.note = "stopped: the run's process was killed before the stage that reads it finished";
    } else {
      node.status = "stopped";
      node.note = entry.kind == "sink"
                      ? std::string("stopped: the run's process was killed while it ran; what it wrote may be "
                                    "partial, and a rerun writes again")
                      : std::string("stopped: the run's process was killed while it ran");
    }
    receipt.nodes[id] = std::move(node);
  }
}

}  // namespace

namespace {

// Backfills whose owner is gone while slices are still marked running: those slices become
// interrupted (under each record's store lock), so that `backfill retry` can run them again.
void sweep_backfills(const fs::path& ws, InterruptedRuns& out) {
  for (const auto& record : list_backfills(ws))
    if (reconcile_backfill_owner(ws, record, process_is_alive)) out.backfills.push_back(record.id);
  if (!out.backfills.empty()) {
    std::fputs(fmt::format("sorbel: {} backfill(s) had slices still marked running and are now "
                           "interrupted: {}\n",
                           out.backfills.size(), fmt::join(out.backfills, ", "))
                   .c_str(),
               stderr);
  }
}

void sweep_receipts(const fs::path& ws, InterruptedRuns& out) {
  const fs::path dir = receipts_dir(ws);
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  if (!folder) return;
  // Every run starts with this sweep: receipts known to be settled are not read again.
  ReceiptIndex index = ReceiptIndex::load(ws);
  std::set<std::string> present;
  while (const dirent* entry = ::readdir(folder.get())) {
    const fs::path p = dir / entry->d_name;
    if (p.extension() != ".json") continue;
    present.emplace(entry->d_name);
    struct stat st{};
    if (::fstatat(::dirfd(folder.get()), entry->d_name, &st, 0) != 0) continue;
    if (index.settled(entry->d_name, st)) continue;
    auto text = read_utf8_text_file(p, kMaxReceiptFileBytes);
    if (!text) continue;
    auto receipt = parse_run_receipt(*text);
    if (!receipt) continue;
    if (receipt->state != "running" && receipt->state != "queued") {
      index.remember(entry->d_name, st);
      continue;
    }
    if (still_running(*receipt)) continue;
    // The writer puts the receipt where its run id says; a receipt found under another name
    // would be copied there and stay "running" here, to be counted again by every sweep.
    if (receipt_path(ws, receipt->runId) != p) continue;
    receipt->state = "interrupted";
    receipt->status = "interrupted";
    receipt->pid.reset();
    record_pending_batch_nodes(ws, *receipt);
    record_logged_nodes(ws, *receipt);
    if (!write_run_receipt(ws, *receipt)) continue;
    emit_openlineage_event(ws, *receipt, OpenLineageEventKind::Abort);
    RunRecord record;
    record.run_id = receipt->runId;
    record.at = receipt->at;
    record.status = "interrupted";
    record.trigger = receipt->trigger;
    // The history append updates the metrics file from this history, as after a finished run.
    (void)record_run_history(ws, receipt->pipelineName, record);
    out.runs.push_back(receipt->runId);
  }
  folder.reset();
  index.save(ws, present);
  if (!out.runs.empty()) {
    std::fputs(fmt::format("sorbel: {} run(s) were still marked running and are now "
                           "interrupted: {}\n",
                           out.runs.size(), fmt::join(out.runs, ", "))
                   .c_str(),
               stderr);
  }
}

}  // namespace

InterruptedRuns reconcile_interrupted_runs(const fs::path& ws) {
  InterruptedRuns out;
  sweep_receipts(ws, out);
  sweep_backfills(ws, out);
  return out;
}

}  // namespace sorbel
