// `work`: the batch worker. One pass claims the ready items of the workspace's queued batches
// one at a time, runs each item's child pipeline and appends the outcome to the batch ledger;
// `work status` shows the batches, `work retry` starts failed items over. Before a pass the
// worker proves that item locks exclude between processes on this file system.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/append_line.h"
#include "engine/base/child_process.h"
#include "engine/base/json_text.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/store_lock.h"
#include "engine/exec/sub_pipeline.h"
#include "engine/orchestration/batch_queue.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkUsage = R"(sorbel-runner work - run queued batch items

USAGE:
    sorbel-runner work [--workspace <dir>] [--batch <id>] [--once] [--duckdb <path>]

Runs items queued by a For Each set to "Queue for workers". Start it on
several machines pointed at one workspace and they share the batch: each
item is claimed with the same lock a pipeline run uses, so no two workers
take the same one.

    --batch <id>   only this batch, instead of every batch in the workspace
    --once         claim and run a single item, then exit
    --check        test that locks exclude on this filesystem, then exit
    --no-check     skip that test (see below)

Before running anything a worker proves the run lock actually excludes
here, by taking a lock and asking a second process whether it can take
the same one. Some shared filesystems - NFS with no lock daemon is the
classic case - tell every caller it has the lock, and on one of those
every worker would claim every item and each item would run once per
worker, silently. A worker refuses to start there.

Items are run AT LEAST once. The ledger is written after an item succeeds,
so a worker that finishes an item and then dies leaves it looking undone
and another worker repeats it. Make the child idempotent - an upsert sink
rather than an append - and a repeat costs time, not correctness.

A failed item stays claimable and is retried on a later pass; the ledger
keeps the failure so there is something to look at. Set a retry policy on
the For Each node (max attempts, fixed or exponential backoff) and an item
that keeps failing is left alone once it runs out of attempts, instead of
taking a worker slot on every pass forever.

OTHER COMMANDS:
    sorbel-runner work status [--batch <id>] [--json]
        every batch, and the items waiting or out of attempts
    sorbel-runner work retry [--dead] [--batch <id>] [--json]
        start failed items over. --dead takes only the ones that ran
        out of attempts. The failures stay in the ledger either way.
)";

// The probe child only takes a lock and prints one word; one that takes longer than this is
// hung (a stuck network file system), and the check is then not proven.
constexpr auto kProbePatience = std::chrono::seconds(30);
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

struct WorkOptions {
  std::optional<std::string> command;
  bool json = false;
  bool dead = false;
  std::string workspace = ".";
  std::optional<std::string> batch;
  std::optional<fs::path> duckdb;
  bool once = false;
  bool check = false;
  bool no_check = false;
  std::optional<std::pair<std::string, std::string>> lock_probe;
};

using Outcome = std::expected<int, std::string>;

void out_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void err_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string item_label(const WorkItem& item) {
  return item.item ? *item.item : std::to_string(item.index);
}

std::expected<WorkOptions, std::string> parse_work_args(std::span<const std::string> args) {
  WorkOptions o;
  std::size_t i = 0;
  if (!args.empty() && !args[0].starts_with("-")) {
    o.command = args[0];
    i = 1;
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--dead") {
      o.dead = true;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--no-check") {
      o.no_check = true;
    } else if (a == "--workspace" || a == "--batch" || a == "--duckdb") {
      auto v = next_flag_value(args, i);
      if (!v) return std::unexpected(v.error());
      if (a == "--workspace") o.workspace = *v;
      else if (a == "--batch") o.batch = *v;
      else o.duckdb = fs::path(*v);
    } else if (a == "--lock-probe") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--lock-probe needs a workspace"));
      if (i + 2 >= args.size()) return std::unexpected(std::string("--lock-probe needs a key"));
      o.lock_probe = {args[i + 1], args[i + 2]};
      i += 2;
    } else {
      return std::unexpected("unknown flag " + a);
    }
  }
  return o;
}

// The hidden second half of the lock check: one attempt at the lock, one word of answer.
int lock_probe(const std::string& workspace, const std::string& key) {
  auto lock = probe_item_claim(fs::path(workspace), key);
  out_line(lock ? "ACQUIRED" : "REFUSED");
  return 0;
}

enum class Verdict { Proven, NotExcluding, NotProven };

std::pair<Verdict, std::string> check_lock_exclusion(const fs::path& workspace) {
  const std::string key = fmt::format("preflight-{}", static_cast<long>(::getpid()));
  auto held = probe_item_claim(workspace, key);
  if (!held) return {Verdict::NotProven, "could not take a lock in this workspace at all"};
  auto exe = current_exe_path();
  if (!exe) return {Verdict::NotProven, "cannot find this executable: " + exe.error()};
  ChildSpec spec;
  spec.program = *exe;
  spec.args = {"work", "--lock-probe", workspace.string(), key};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kProbeOutputLimit;
  spec.err_limit = kProbeOutputLimit;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + kProbePatience;
  auto ran = run_child(spec, watch);
  held.reset();
  if (!ran)
    return {Verdict::NotProven,
            "could not start a second process to test the lock: " + os_error_text(ran.error().os_error)};
  if (ran->end == ChildEnd::TimedOut)
    return {Verdict::NotProven, fmt::format("the lock test process did not answer within {} seconds",
                                            kProbePatience.count())};
  std::string said = utf8_lossy(ran->out);
  if (said.find("REFUSED") != std::string::npos) return {Verdict::Proven, {}};
  if (said.find("ACQUIRED") != std::string::npos) return {Verdict::NotExcluding, {}};
  std::string_view trimmed = said;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  return {Verdict::NotProven, fmt::format("the lock test process said something unexpected: {}",
                                          utf8_prefix(trimmed, 200))};
}

std::vector<BatchEntry> selected_batches(const fs::path& workspace, const WorkOptions& o) {
  std::vector<BatchEntry> all = list_batches(workspace);
  if (!o.batch) return all;
  // The id only selects among the listed files: it is never made into a path.
  std::vector<BatchEntry> kept;
  for (auto& b : all)
    if (b.id == *o.batch) kept.push_back(std::move(b));
  return kept;
}

Json item_state_value(const ItemState& s) {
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

Outcome work_status(const fs::path& workspace, const WorkOptions& o) {
  const UtcTime now = utc_now();
  auto batches = selected_batches(workspace, o);
  if (o.batch && batches.empty())
    return std::unexpected(fmt::format("no batch `{}` in {}", *o.batch, workspace.string()));
  if (o.json) {
    Json out = Json::array();
    for (const auto& b : batches) {
      Json entry = Json::object();
      entry["batch"] = batch_status_to_value(batch_status(workspace, b.id));
      Json items = Json::array();
      for (const auto& s : batch_item_states(workspace, b.id, now)) items.push_back(item_state_value(s));
      entry["items"] = std::move(items);
      out.push_back(std::move(entry));
    }
    out_line(json_to_pretty(out));
    return 0;
  }
  if (batches.empty()) {
    out_line(fmt::format("no batches in {}", workspace.string()));
    return 0;
  }
  for (const auto& b : batches) {
    BatchStatus s = batch_status(workspace, b.id);
    out_line(fmt::format("{}: {} item(s) - {} done, {} running, {} failed ({} waiting), {} dead", s.id,
                         s.items, s.done, s.running, s.failed, s.waiting, s.dead));
    if (s.unreadable != 0) out_line(fmt::format("  {} line(s) of the batch could not be read", s.unreadable));
    auto items = read_batch_items(b.path);
    if (!items) continue;
    auto states = item_states(items->items, read_batch_ledger(workspace, b.id), now);
    for (std::size_t k = 0; k < states.size(); ++k) {
      const ItemState& st = states[k];
      const std::string label = item_label(items->items[k]);
      if (st.phase == "waiting")
        out_line(fmt::format("  waiting {}  {} attempt(s), next at {}", label, st.attempts,
                             st.nextAttemptAt.value_or("")));
      else if (st.phase == "dead")
        out_line(fmt::format("  DEAD    {}  {} attempt(s), last: {}", label, st.attempts,
                             st.lastError.value_or("(no error recorded)")));
    }
  }
  return 0;
}

Outcome work_retry(const fs::path& workspace, const WorkOptions& o) {
  const std::string worker = worker_identity();
  auto batches = selected_batches(workspace, o);
  if (batches.empty()) {
    if (o.batch) return std::unexpected(fmt::format("no batch `{}` in {}", *o.batch, workspace.string()));
    return std::unexpected(fmt::format("no batches in {}", workspace.string()));
  }
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, std::uint64_t>> marked;
  for (const auto& b : batches) {
    auto lock = acquire_store_lock(workspace, "ledger-" + b.id);
    if (!lock) return std::unexpected(lock.error().message());
    const UtcTime now = utc_now();
    const std::string at = utc_time_offset_text(now);
    std::string text;
    std::uint64_t count = 0;
    for (const ItemState& st : batch_item_states(workspace, b.id, now)) {
      bool take = st.phase == "dead" ||
                  (!o.dead && (st.phase == "ready" || st.phase == "waiting") && st.attempts != 0);
      if (!take) continue;
      if (!text.empty()) text += '\n';
      text += ledger_line_to_json(LedgerLine{st.index, "retry", at, worker, std::nullopt});
      ++count;
    }
    if (count == 0) continue;
    const fs::path ledger = batch_ledger_path(workspace, b.id);
    std::error_code ec;
    fs::create_directories(ledger.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", ledger.parent_path().string(), ec.message()));
    if (auto appended = append_line_to_file(ledger, text); !appended)
      return std::unexpected(fmt::format("{}: {}", ledger.string(), appended.error()));
    total += count;
    marked.emplace_back(b.id, count);
  }
  if (o.json) {
    Json out = Json::object();
    out["reset"] = total;
    Json list = Json::array();
    for (const auto& [id, count] : marked) {
      Json e = Json::object();
      e["batch"] = id;
      e["reset"] = count;
      list.push_back(std::move(e));
    }
    out["batches"] = std::move(list);
    out_line(json_to_pretty(out));
    return 0;
  }
  for (const auto& [id, count] : marked) out_line(fmt::format("{}: {} item(s) will be tried again", id, count));
  if (total != 0) out_line("run `sorbel-runner work` to pick them up.");
  else out_line(fmt::format("nothing to retry{}.", o.dead ? " - no items are out of attempts" : ""));
  return 0;
}

struct PassCounts {
  std::uint64_t ran = 0, failed = 0, elsewhere = 0, waiting = 0, dead = 0;
};

void print_backlog(const PassCounts& c) {
  if (c.waiting != 0) out_line(fmt::format("{} item(s) are waiting out a retry backoff.", c.waiting));
  if (c.dead != 0)
    out_line(fmt::format("{} item(s) are out of attempts and will not be tried again. `sorbel-runner "
                         "work retry --dead` starts them over.",
                         c.dead));
}

Outcome work_pass(const fs::path& workspace, const WorkOptions& o) {
  if (o.check && o.no_check) {
    out_line("--no-check was given, so nothing was tested.");
    return 0;
  }
  if (!o.no_check) {
    auto [verdict, reason] = check_lock_exclusion(workspace);
    if (verdict == Verdict::NotExcluding)
      return std::unexpected(fmt::format(
          "locks do NOT exclude on {}: a second process took a lock this one was already holding. "
          "Every worker would claim every item, and each item would run once per worker, with no "
          "error anywhere. That is what an NFS mount with no lock daemon does. Fix the mount, or "
          "point workers at a local workspace. --no-check overrides this, knowing the above.",
          workspace.string()));
    if (verdict == Verdict::NotProven)
      err_line(fmt::format("sorbel-runner: could not verify that locks exclude here ({}). Proceeding, "
                           "but two workers on this filesystem are unproven.",
                           reason));
    if (o.check) {
      if (verdict == Verdict::Proven)
        out_line(fmt::format("locks exclude correctly on {} - safe to run workers here.", workspace.string()));
      return 0;
    }
  }

  set_workspace_env(workspace.string());
  auto duckdb = resolve_duckdb_bin(o.duckdb);
  if (!duckdb) return std::unexpected(duckdb.error());
  EngineContext ctx = new_run_handle(*duckdb);
  ctx.capture_previews = false;
  ctx.merge_connections = [](const fs::path& ws, PipelineDoc& doc) { return resolve_connection_refs(ws, doc); };
  const std::string worker = worker_identity();

  PassCounts c;
  for (const auto& b : selected_batches(workspace, o)) {
    auto read = read_batch_items(b.path);
    if (!read) return std::unexpected(read.error());
    if (read->unreadable != 0)
      err_line(fmt::format("sorbel-runner: {} line(s) of {} could not be read and were skipped",
                           read->unreadable, b.path.string()));
    const auto states = item_states(read->items, read_batch_ledger(workspace, b.id), utc_now());
    for (std::size_t k = 0; k < states.size(); ++k) {
      const WorkItem& item = read->items[k];
      const std::string& phase = states[k].phase;
      if (phase == "waiting") ++c.waiting;
      if (phase == "dead") ++c.dead;
      if (phase != "ready") continue;
      // Held elsewhere, or finished by another worker since the snapshot above.
      auto claim = claim_work_item(workspace, b.id, item, utc_now());
      if (!claim) {
        ++c.elsewhere;
        continue;
      }
      const std::string label = item_label(item);
      err_line(fmt::format("sorbel-runner: running {} item {}", b.id, label));
      const std::string at = utc_time_offset_text(utc_now());
      auto ran = run_sub_pipeline(ctx, item.child, item.vars, item.item);
      LedgerLine line{item.index, ran ? "ok" : "error", at, worker, std::nullopt};
      if (ran) {
        ++c.ran;
      } else {
        ++c.failed;
        line.error = ran.error().message();
        err_line(fmt::format("sorbel-runner: {} item {} failed: {}", b.id, label, *line.error));
      }
      const fs::path ledger = batch_ledger_path(workspace, b.id);
      std::error_code ec;
      fs::create_directories(ledger.parent_path(), ec);
      std::optional<std::string> not_recorded;
      if (ec) not_recorded = fmt::format("{}: {}", ledger.parent_path().string(), ec.message());
      else if (auto appended = append_line_to_file(ledger, ledger_line_to_json(line)); !appended)
        not_recorded = fmt::format("{}: {}", ledger.string(), appended.error());
      if (not_recorded)
        err_line(fmt::format("sorbel-runner: {} item {} ran but could not be recorded ({}); it will be run again",
                             b.id, label, *not_recorded));
      claim.reset();
      if (o.once) {
        out_line(fmt::format("ran {}, failed {}", c.ran, c.failed));
        if (c.waiting != 0) out_line(fmt::format("{} item(s) are waiting out a retry backoff.", c.waiting));
        if (c.dead != 0) out_line(fmt::format("{} item(s) are out of attempts.", c.dead));
        return c.failed != 0 ? 1 : 0;
      }
    }
  }
  if (c.ran + c.failed != 0) {
    out_line(fmt::format("ran {}, failed {}", c.ran, c.failed));
    if (c.elsewhere != 0) out_line(fmt::format("{} item(s) were already claimed by other workers.", c.elsewhere));
  } else if (c.elsewhere != 0) {
    out_line(fmt::format("nothing to do: {} item(s) are being run by other workers.", c.elsewhere));
  } else if (c.waiting + c.dead != 0) {
    out_line(fmt::format("nothing to run right now in {}.", workspace.string()));
  } else {
    out_line(fmt::format("nothing to do: no unfinished items in {}.", workspace.string()));
  }
  print_backlog(c);
  return c.failed != 0 ? 1 : 0;
}

Outcome work_command(std::span<const std::string> args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kWorkUsage, stdout);
    return 0;
  }
  auto parsed = parse_work_args(args);
  if (!parsed) return std::unexpected(parsed.error());
  const WorkOptions& o = *parsed;
  if (o.lock_probe) return lock_probe(o.lock_probe->first, o.lock_probe->second);
  std::error_code ec;
  fs::path workspace = fs::canonical(o.workspace, ec);
  if (ec) return std::unexpected(fmt::format("workspace {}: {}", o.workspace, ec.message()));
  if (!o.command) return work_pass(workspace, o);
  if (*o.command == "status") return work_status(workspace, o);
  if (*o.command == "retry") return work_retry(workspace, o);
  return std::unexpected(fmt::format(
      "unknown command `work {}` - expected `status`, `retry`, or no command to run items", *o.command));
}

}  // namespace

int run_work_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  auto outcome = work_command(rest);
  if (!outcome) {
    err_line("sorbel-runner: " + outcome.error());
    return 2;
  }
  return *outcome;
}

}  // namespace sorbel
