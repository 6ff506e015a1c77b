#include "engine/maintenance/interrupted_runs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/files/file_text.h"
#include "engine/base/process/liveness.h"
#include "engine/incremental/backfill_store.h"
#include "engine/records/receipt_index.h"
#include "engine/records/openlineage.h"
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
