#include "engine/incremental/backfill_jobs.h"

#include <algorithm>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/incremental/backfill_slices.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/column_padding_internal.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A pipeline document larger than this is not planned.
constexpr std::size_t kMaxBackfillPipelineBytes = 64u * 1024 * 1024;

}  // namespace

std::expected<std::vector<PlannedPartition>, std::string> plan_backfill_file(
    const std::string& pipeline_path, std::string_view from, std::string_view to) {
  auto text = read_utf8_text_file(pipeline_path, kMaxBackfillPipelineBytes);
  if (!text) return std::unexpected(fmt::format("{}: {}", pipeline_path, text.error().reason));
  auto value = parse_json_text(strip_bom(*text));
  if (!value) return std::unexpected(fmt::format("{}: {}", pipeline_path, value.error()));
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc) return std::unexpected(fmt::format("{}: {}", pipeline_path, doc.error()));
  auto def = deserialize_partition_def(*value);
  if (!def) return std::unexpected(fmt::format("{}: {}", pipeline_path, def.error()));
  if (!*def)
    return std::unexpected(fmt::format(
        "{} declares no `partition`, so there is nothing to \nslice it by. Add one, or use "
        "`backfill set` for an unpartitioned incremental pipeline.",
        pipeline_path));
  return plan_partitions(**def, from, to);
}

std::string planned_partitions_json(const std::vector<PlannedPartition>& plan) {
  Json list = Json::array();
  for (const auto& p : plan) {
    Json o = Json::object();
    o["key"] = p.key;
    if (p.start) o["start"] = *p.start;
    if (p.end) o["end"] = *p.end;
    Json params = Json::object();
    for (const auto& [k, v] : p.params) params[k] = v;
    o["params"] = std::move(params);
    list.push_back(std::move(o));
  }
  return list.dump(2) + "\n";
}

std::string planned_partitions_text(const std::vector<PlannedPartition>& plan) {
  std::string out;
  for (const auto& p : plan) out += "  " + p.key + "\n";
  out += fmt::format("\n{} partition(s) would be queued\n", plan.size());
  return out;
}

std::expected<Backfill, std::string> create_planned_backfill(
    const fs::path& workspace, const std::string& pipeline_path, std::vector<PlannedPartition> plan,
    std::uint64_t max_concurrent, const std::optional<std::string>& occurrence) {
  Backfill record =
      partition_backfill_from_plan(workspace, pipeline_path, std::move(plan), max_concurrent, occurrence);
  if (auto stored = store_new_backfill(workspace, record, record.pipeline); !stored)
    return std::unexpected(stored.error());
  return record;
}

std::expected<BackfillRequeue, std::string> requeue_backfill(
    const fs::path& workspace, const std::string& id, const std::optional<std::string>& partition,
    bool verify) {
  // Repairs slices left running by a gone owner before deciding what to retry.
  if (auto first = load_backfill_reconciled(workspace, id); !first) return std::unexpected(first.error());
  // The change is made on the record as it stands under its lock, so that a slice runner of
  // another process never has its recorded outcome overwritten by this one's older copy.
  auto lock = acquire_store_lock(workspace, backfill_lock_name(id));
  if (!lock) return std::unexpected(lock.error().message());
  auto fresh = load_backfill(workspace, id);
  if (!fresh) return std::unexpected(fresh.error());
  BackfillRequeue out;
  out.redone = verify_slice_output(fresh->partitions, verify);
  out.retried = retry_failed_partitions(fresh->partitions, partition);
  if (out.redone.empty() && out.retried == 0) return out;
  fresh->pid = static_cast<std::uint32_t>(::getpid());
  if (auto saved = save_backfill(workspace, *fresh); !saved) return std::unexpected(saved.error());
  out.record = std::move(*fresh);
  return out;
}

std::expected<std::optional<Backfill>, std::string> prepare_backfill_retry(
    const fs::path& workspace, const std::string& id, const std::optional<std::string>& partition,
    bool verify, const std::function<void(std::string_view)>& print) {
  auto requeued = requeue_backfill(workspace, id, partition, verify);
  if (!requeued) return std::unexpected(requeued.error());
  if (!requeued->redone.empty())
    print(fmt::format("{} part(s) no longer match what was committed: {}\n", requeued->redone.size(),
                      fmt::join(requeued->redone, ", ")));
  if (!requeued->record) {
    print(fmt::format("nothing to retry in {}\n", id));
    return std::optional<Backfill>();
  }
  print(fmt::format("retrying {} partition(s) of {}\n", requeued->redone.size() + requeued->retried, id));
  return std::move(requeued->record);
}

std::expected<BackfillCancel, std::string> cancel_backfill(const fs::path& workspace,
                                                           const std::string& id) {
  auto lock = acquire_store_lock(workspace, backfill_lock_name(id));
  if (!lock) return std::unexpected(lock.error().message());
  auto record = load_backfill(workspace, id);
  if (!record) return std::unexpected(record.error());
  BackfillCancel out;
  out.cancelled = cancel_pending_partitions(record->partitions);
  record->pid.reset();
  if (auto saved = save_backfill(workspace, *record); !saved) return std::unexpected(saved.error());
  out.record = std::move(*record);
  return out;
}

std::string backfill_outcome_text(const Backfill& backfill) {
  return fmt::format("\n{}: {}\n", backfill.id, partition_state_summary(backfill.partitions));
}

std::string backfill_status_text(const Backfill& backfill) {
  std::string out = fmt::format("backfill {}  pipeline {}\n", backfill.id, backfill.pipeline);
  if (backfill.releaseId) out += fmt::format("release  {}\n", *backfill.releaseId);
  // Each column as wide as its widest cell, so hour keys and run ids of any length line up.
  std::size_t key_width = 12, state_width = 12, run_width = 1;
  for (const auto& s : backfill.partitions) {
    key_width = std::max(key_width, s.key.size());
    state_width = std::max(state_width, std::string_view(partition_state_name(s.state)).size());
    run_width = std::max(run_width, s.runId ? s.runId->size() : 1);
  }
  for (const auto& s : backfill.partitions) {
    std::string line = fmt::format("  {} {} {}", pad_right_bytes(s.key, key_width),
                                   pad_right_bytes(partition_state_name(s.state), state_width),
                                   pad_right_bytes(s.runId ? *s.runId : "-", run_width));
    if (s.error) line += "  " + *s.error;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  out += fmt::format("\n{}\n", partition_state_summary(backfill.partitions));
  return out;
}

std::string backfill_list_text(const std::vector<Backfill>& backfills) {
  if (backfills.empty()) return "no backfills in this workspace\n";
  std::size_t id_width = 0, pipeline_width = 0;
  for (const auto& r : backfills) {
    id_width = std::max(id_width, r.id.size());
    pipeline_width = std::max(pipeline_width, r.pipeline.size());
  }
  std::string out;
  for (const auto& r : backfills)
    out += fmt::format("  {}  {}  [{}]\n", pad_right_bytes(r.id, id_width), pad_right_bytes(r.pipeline, pipeline_width),
                       partition_state_summary(r.partitions));
  return out;
}

std::string backfill_list_json(const std::vector<Backfill>& backfills) {
  Json list = Json::array();
  for (const auto& r : backfills) list.push_back(backfill_to_value(r));
  return list.dump(2) + "\n";
}

}  // namespace sorbel
