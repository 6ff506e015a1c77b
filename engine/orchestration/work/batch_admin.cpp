/*
 * Reports on the queued batches of a workspace and marks their items for another try. Both jobs
 * pick their batches with select_batches and take item phases from batch_item_states at a given
 * instant. Reporting collects BatchReport values and then renders them as JSON or text. Retrying
 * changes no existing record: it appends lines to each batch's ledger while holding that batch's
 * lock, and returns counts for the two retry renderers.
 */
#include "engine/orchestration/work/batch_admin.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// An item without a text of its own is shown by its index, so each line of the listing still names
// something.
std::string batch_item_label(const ItemState& state) {
  return state.item ? *state.item : std::to_string(state.index);
}

}  // namespace

std::string no_batch_text(const std::string& id, const fs::path& workspace) {
  return fmt::format("no batch `{}` in {}", id, workspace.string());
}

// An unknown id and a workspace without batches both give an empty list. Callers have to look at
// `only` to tell the two apart.
std::vector<BatchEntry> select_batches(const fs::path& workspace, const std::optional<std::string>& only) {
  std::vector<BatchEntry> all = list_batches(workspace);
  if (!only) return all;
  std::vector<BatchEntry> kept;
  for (auto& b : all)
    if (b.id == *only) kept.push_back(std::move(b));
  return kept;
}

std::expected<std::vector<BatchReport>, std::string> batch_reports(const fs::path& workspace,
                                                                   const std::optional<std::string>& only,
                                                                   UtcTime now) {
  const std::vector<BatchEntry> batches = select_batches(workspace, only);
  // Without an id, an empty workspace is a normal answer with no reports; retry_batch_items treats
  // the same case as an error.
  if (only && batches.empty()) return std::unexpected(no_batch_text(*only, workspace));
  std::vector<BatchReport> out;
  out.reserve(batches.size());
  // All batches are judged at the caller's one `now`, so whether an item still waits doesn't
  // depend on how long the listing takes.
  for (const BatchEntry& b : batches)
    out.push_back({batch_status(workspace, b.id), batch_item_states(workspace, b.id, now)});
  return out;
}

Json item_state_value(const ItemState& s) {
  // Absent texts become null instead of being left out, so an item has the same keys in every
  // phase.
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json o = Json::object();
  o["index"] = s.index;
  o["item"] = text_or_null(s.item);
  o["phase"] = s.phase;
  o["attempts"] = s.attempts;
  o["lastAttemptAt"] = text_or_null(s.lastAttemptAt);
  o["nextAttemptAt"] = text_or_null(s.nextAttemptAt);
  o["lastError"] = text_or_null(s.lastError);
  return o;
}

std::string batch_reports_json(const std::vector<BatchReport>& reports) {
  Json out = Json::array();
  for (const BatchReport& r : reports) {
    Json entry = Json::object();
    entry["batch"] = batch_status_to_value(r.status);
    Json items = Json::array();
    for (const ItemState& s : r.items) items.push_back(item_state_value(s));
    entry["items"] = std::move(items);
    out.push_back(std::move(entry));
  }
  return json_to_pretty(out) + "\n";
}

std::string batch_reports_text(const std::vector<BatchReport>& reports, const fs::path& workspace) {
  if (reports.empty()) return fmt::format("no batches in {}\n", workspace.string());
  std::string out;
  for (const BatchReport& r : reports) {
    const BatchStatus& s = r.status;
    out += fmt::format("{}: {} item(s) - {} done, {} running, {} failed ({} waiting), {} dead\n", s.id,
                       s.items, s.done, s.running, s.failed, s.waiting, s.dead);
    if (s.unreadable != 0) out += fmt::format("  {} line(s) of the batch could not be read\n", s.unreadable);
    // Only waiting and dead items get a line of their own. The phase names are compared as text
    // and must stay equal to those batch_item_states gives.
    for (const ItemState& st : r.items) {
      if (st.phase == "waiting")
        out += fmt::format("  waiting {}  {} attempt(s), next at {}\n", batch_item_label(st), st.attempts,
                           st.nextAttemptAt.value_or(""));
      else if (st.phase == "dead")
        out += fmt::format("  DEAD    {}  {} attempt(s), last: {}\n", batch_item_label(st), st.attempts,
                           st.lastError.value_or("(no error recorded)"));
    }
  }
  return out;
}

// Works through the batches one after another, each under its own lock. An error returns at once
// and drops the counts gathered so far, although lines already appended to earlier batches remain.
std::expected<BatchRetry, std::string> retry_batch_items(const fs::path& workspace,
                                                         const std::optional<std::string>& only,
                                                         bool dead_only) {
  const std::string worker = worker_identity();
  const std::vector<BatchEntry> batches = select_batches(workspace, only);
  if (batches.empty()) {
    if (only) return std::unexpected(no_batch_text(*only, workspace));
    return std::unexpected(fmt::format("no batches in {}", workspace.string()));
  }
  BatchRetry retry;
  retry.dead_only = dead_only;
  for (const BatchEntry& b : batches) {
    // Two retries at once would each read the same phases and mark the items twice.
    auto lock = acquire_store_lock(workspace, "ledger-" + b.id);
    if (!lock) return std::unexpected(lock.error().message());
    // The time is read after the lock is held, since waiting for the lock can take a while. The
    // phases are judged at the same instant that the retry lines carry.
    const UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const std::string at = utc_time_offset_text(now);
    std::string text;
    std::uint64_t count = 0;
    for (const ItemState& st : batch_item_states(workspace, b.id, now)) {
      // Dead items are always taken. Ready or waiting ones need at least one attempt behind them:
      // a ready item with 2 attempts is marked, one with 0 is not, as it has nothing to start
      // over. Items in any other phase are left alone.
      const bool take = st.phase == "dead" ||
                        (!dead_only && (st.phase == "ready" || st.phase == "waiting") && st.attempts != 0);
      if (!take) continue;
      // Line breaks go between the lines and not after the last, so three items make three lines
      // with two breaks.
      if (!text.empty()) text += '\n';
      text += ledger_line_to_json(LedgerLine{st.index, "retry", at, worker, std::nullopt});
      ++count;
    }
    // Leaves the ledger untouched and keeps the batch out of the result when none of its items
    // qualify.
    if (count == 0) continue;
    // All lines of a batch go out in one append, and the counts below grow only once it has
    // succeeded.
    if (auto appended = append_batch_ledger(workspace, b.id, text); !appended)
      return std::unexpected(appended.error());
    retry.total += count;
    retry.marked.emplace_back(b.id, count);
  }
  return retry;
}

// "reset" is used at two levels: at the top it is the sum over all batches, inside "batches" the
// count of that batch.
std::string batch_retry_json(const BatchRetry& retry) {
  Json out = Json::object();
  out["reset"] = retry.total;
  Json list = Json::array();
  for (const auto& [id, count] : retry.marked) {
    Json e = Json::object();
    e["batch"] = id;
    e["reset"] = count;
    list.push_back(std::move(e));
  }
  out["batches"] = std::move(list);
  return json_to_pretty(out) + "\n";
}

std::string batch_retry_text(const BatchRetry& retry) {
  std::string out;
  for (const auto& [id, count] : retry.marked) out += fmt::format("{}: {} item(s) will be tried again\n", id, count);
  // The total is zero exactly when no batch was marked, so the output is either batch lines with
  // the hint or the single "nothing to retry" line.
  if (retry.total != 0) out += "run `sorbel-runner work` to pick them up.\n";
  else out += fmt::format("nothing to retry{}.\n", retry.dead_only ? " - no items are out of attempts" : "");
  return out;
}

}  // namespace sorbel
