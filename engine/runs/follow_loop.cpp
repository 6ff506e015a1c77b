/*
 * Runs one pipeline repeatedly until a stop flag is set, a pass limit is reached or a pass fails
 * without leave to continue. Setup takes the run lock, then loads the document, secrets and
 * context variables once; each pass copies that document, fills its date tokens and runs it on a
 * fresh engine handle. Passes not reported as unchanged get a receipt and a history entry, and the
 * session record is rewritten after each pass. A successful pass with rows leads straight into the
 * next; otherwise an idle wait comes between.
 */
#include "engine/runs/follow_loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/unix_clock.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_records/lock.h"
#include "engine/exec/run_status.h"
#include "engine/orchestration/follow_sessions.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/runs/recorded_run.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// How often the idle wait looks at the stop flag.
constexpr auto kFollowIdleSlice = std::chrono::milliseconds(50);

// "run-follow-{name, each byte other than an ASCII letter, digit or "_" as "-"}-{unix ms}".
std::string follow_run_id(const std::string& name) {
  std::string slug = name;
  // Works byte by byte, so "Sales EU.v2" becomes "Sales-EU-v2" and a two-byte UTF-8 letter becomes
  // two dashes. Different names can share a slug: "a.b" and "a-b" both give "a-b".
  for (char& c : slug) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '-';
  }
  return fmt::format("run-follow-{}-{}", slug, unix_time_ms());
}

// The document every pass starts from, with what stays the same between passes filled in:
// connection files, secrets and context variables. Date tokens are filled per pass.
struct FollowedPipeline {
  PipelineDoc doc;
  std::vector<std::pair<std::string, std::string>> secret_masks;
};

Result<FollowedPipeline> read_followed_pipeline(const FollowRequest& request,
                                                const fs::path& workspace,
                                                const FollowHost& host) {
  auto text = read_pipeline_bytes(request.pipeline);
  if (!text) return config_error("read " + request.pipeline + ": " + text.error());
  auto parsed = parse_pipeline_doc(strip_bom(*text));
  if (!parsed) return config_error("parse " + request.pipeline + ": " + parsed.error());
  FollowedPipeline out{std::move(*parsed), {}};
  // Connections are merged before the secrets are loaded, so the secrets step works on the nodes
  // as merged. A failed merge ends the setup.
  if (request.merge_connections) TRY(request.merge_connections(workspace, out.doc));
  BundleSecretsOptions secrets;
  secrets.secret_masks = &out.secret_masks;
  secrets.on_vault_note = [&host](const std::string& note) {
    if (host.on_notice) host.on_notice("sorbel: " + note);
  };
  if (auto loaded = load_bundle_secrets(out.doc.nodes, workspace, workspace / "secrets.env", secrets);
      !loaded)
    return config_error(loaded.error());
  apply_context_vars(out.doc.nodes, workspace);
  return out;
}

}  // namespace

// Rows are counted at the sinks when there are any, so a row passing through several nodes is not
// counted again. Source 100, transform 100, sink 90 gives 90; without the sink it gives 200. A
// sink that reports no rows counts as 0, and the other nodes' rows are then ignored.
std::uint64_t follow_pass_rows(const RunResult& r) {
  std::uint64_t all = 0, sinks = 0;
  bool has_sink = false;
  for (const auto& [id, node] : r.nodes) {
    std::uint64_t rows = node.rows.value_or(0);
    all += rows;
    if (node.kind && *node.kind == "sink") {
      has_sink = true;
      sinks += rows;
    }
  }
  return has_sink ? sinks : all;
}

std::string follow_summary_text(const FollowSummary& s) {
  return fmt::format("follow: {} poll(s), {} run(s), {} row(s), {} failed, {:.1f}s elapsed",
                     s.passes, s.runs, s.rows, s.failed, s.elapsed_seconds);
}

Result<FollowSummary> run_follow_loop(const FollowRequest& request, const FollowHost& host) {
  const fs::path pipeline(request.pipeline);
  std::error_code ec;
  if (!fs::exists(pipeline, ec)) return config_error("pipeline file not found: " + request.pipeline);
  // A bare file name has an empty folder part: that is the current folder, named so, because an
  // empty workspace reads as "none" and would switch off sub-pipeline confinement.
  fs::path workspace = request.workspace ? *request.workspace : pipeline.parent_path();
  if (workspace.empty()) workspace = ".";
  std::string name = request.name ? *request.name : pipeline_file_run_name(pipeline);
  // The name names the lock, the history file and the run folders.
  TRY(check_run_history_name(name));
  // Held until this function returns, so it covers the idle waits as well as the passes.
  TRY_ASSIGN(StoreLock lock, acquire_pipeline_run_lock(workspace, name));

  TRY_ASSIGN(FollowedPipeline followed, read_followed_pipeline(request, workspace, host));
  const fs::path log_dir = request.log_dir ? *request.log_dir : workspace / "logs";
  if (auto set = try_set_run_folders_env(workspace.string(), log_dir.string()); !set) {
    return config_error(set.error());
  }
  auto duckdb = resolve_duckdb_bin(request.duckdb);
  if (!duckdb) return config_error(duckdb.error());
  // A fresh handle per pass: variables set by one pass (ctl.setvar) and the node outputs it
  // recorded must not leak into the next.
  auto pass_handle = [&](const std::string& run_id) {
    EngineContext ctx = new_run_handle(*duckdb);
    ctx.capture_previews = false;
    ctx.merge_connections = request.merge_connections;
    ctx.bundle_secret_masks = followed.secret_masks;
    set_run_id(ctx, run_id);
    return ctx;
  };

  // Without a flag from the host a private one is used that nothing sets; the loop then ends
  // through the pass limit or a failed pass.
  std::shared_ptr<std::atomic<bool>> stop = host.arm_stop ? host.arm_stop() : nullptr;
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  sweep_follow_sessions(workspace);
  FollowSession session;
  session.sessionId = follow_session_id(name, unix_time_ms());
  session.pipelineName = name;
  session.pipelinePath = request.pipeline;
  session.startedAt = rfc3339_now();
  session.state = "running";
  // Once this session is written, each return below goes through stop_follow_session; a new early
  // return has to do the same.
  session.pid = static_cast<std::uint32_t>(::getpid());
  (void)write_follow_session(workspace, session);
  if (host.on_started) host.on_started(FollowStart{workspace, session.sessionId});
  const auto started = std::chrono::steady_clock::now();

  FollowSummary summary;
  while (!stop->load()) {
    // Date tokens are replaced in the copy, leaving them unfilled in the shared document. Filling
    // them there would freeze the first pass's dates for a loop that runs past midnight.
    PipelineDoc pass_doc = followed.doc;
    apply_date_tokens(pass_doc.nodes);
    const std::string run_id = follow_run_id(name);
    // Hashed after the date tokens are filled, so the same pipeline can have another hash on
    // another day.
    const std::string hash = pipeline_hash(pass_doc);
    EngineContext ctx = pass_handle(run_id);
    RunResult result = run_engine_pipeline(ctx, pass_doc, name);
    ++summary.passes;

    // An unchanged pass leaves no receipt or history entry but still counts as a poll and towards
    // the pass limit.
    if (!result.unchanged) {
      RunReceipt receipt = start_run_record(workspace, run_id, "follow", name, request.pipeline,
                                            hash, session.sessionId);
      (void)record_finished_run(workspace, name, std::move(receipt), result, "follow");
    }

    const std::string now = rfc3339_now();
    ++session.pollCount;
    session.lastPollAt = now;
    if (!result.unchanged) {
      ++session.runCount;
      session.lastRunId = run_id;
      session.lastEventAt = now;
    }
    // Assigned on each pass, so an earlier failure's message does not outlive the next pass.
    session.lastError = result.error;
    (void)write_follow_session(workspace, session);

    const bool ok = result.status == RunStatus::Ok;
    const std::uint64_t rows = follow_pass_rows(result);
    summary.rows += rows;
    if (!ok) ++summary.failed;
    // A successful pass without rows reports nothing, which keeps idle polling quiet.
    if (host.on_batch && ok && rows > 0) {
      host.on_batch("batch " + fmt::format("{:<6} {:>8} rows  {:>6} ms", summary.passes, rows,
                                           result.duration_ms));
    } else if (host.on_batch && !ok) {
      host.on_batch("batch " + fmt::format("{:<6} FAILED       {:>6} ms  {}", summary.passes,
                                           result.duration_ms,
                                           result.error.value_or("(no message)")));
    }
    // A failed batch ends the loop with a normal summary carrying the error in stopped_by_failure,
    // not with an error result.
    if (!ok && !request.continue_on_error) {
      if (host.on_notice)
        host.on_notice(
            "follow: stopping on a failed batch. The saved position did not advance, so "
            "restarting re-reads the same records.");
      stop_follow_session(workspace, session);
      summary.runs = session.runCount;
      summary.elapsed_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      summary.stopped_by_failure = result.error.value_or("batch failed");
      return summary;
    }
    // Tested before the idle wait, so the last permitted pass returns without delay. As the test
    // follows the pass, a limit of 0 still runs one.
    if (request.max_batches && summary.passes >= *request.max_batches) break;
    // A failed pass that may continue falls through to the wait even if it counted rows, so
    // repeated failures do not spin.
    if (ok && rows > 0) continue;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(request.idle_ms);
    while (!stop->load()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // Sleeps in short slices to notice a stop soon: an idle time of 120 ms is slept as roughly
      // 50, 50 and 20. The template argument is spelled out because the two durations may differ
      // in type.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, kFollowIdleSlice));
    }
  }

  stop_follow_session(workspace, session);
  summary.runs = session.runCount;
  summary.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return summary;
}

}  // namespace sorbel
