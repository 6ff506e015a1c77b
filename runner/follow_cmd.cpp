// `follow`: one pipeline run pass after pass in one warm process, until Ctrl-C, a pass limit or
// a failed pass ends it. Progress between passes lives in the engine's saved state, which moves
// only after a whole run succeeded; the command keeps the run lock for its life, records every
// pass that found something as a run, and keeps a session record for operators.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/base/pipeline_bytes.h"
#include "engine/base/text.h"
#include "engine/base/stop_signals.h"
#include "engine/context/bundle_secrets.h"
#include "engine/context/context_vars.h"
#include "engine/context/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_entry.h"
#include "engine/exec/run_lock.h"
#include "engine/exec/run_types.h"
#include "engine/orchestration/follow_sessions.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFollowUsage = R"(sorbel-runner follow <pipeline.json> [flags]

Run one pipeline continuously instead of once, keeping the process warm
between batches. Each pass is a micro-batch.

Sources that track their position (src.kafka with trackOffset, xf.incremental)
resume where the last SUCCESSFUL batch stopped. A batch that fails anywhere -
transform, quality gate or sink - does not advance that position, so the next
pass re-reads exactly the records that did not land. Killing the process is
safe for the same reason.

  --idle-ms N        wait N ms after a pass that read nothing (default 1000)
  --max-batches N    stop after N passes (default: run until stopped)
  --on-error MODE    stop (default) or continue
  --workspace DIR    default: the pipeline file's directory
  --name NAME        run name in logs and state (default: the file stem)
  --duckdb PATH      DuckDB binary to use
  --log-dir DIR      default: <workspace>/logs
)";

constexpr auto kIdleSlice = std::chrono::milliseconds(50);

struct FollowOptions {
  std::string pipeline;
  std::optional<std::string> workspace;
  std::optional<std::string> duckdb;
  std::optional<std::string> log_dir;
  std::optional<std::string> name;
  std::uint64_t idle_ms = 1000;
  std::optional<std::uint64_t> max_batches;
  bool continue_on_error = false;
};


// nullopt: print the usage.
std::expected<std::optional<FollowOptions>, std::string> parse_follow_args(
    std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return std::optional<FollowOptions>();
  FollowOptions o;
  std::string flag_pipeline, bare;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() { return next_flag_value(args, i); };
    if (a == "--pipeline" || a == "--workspace" || a == "--name" || a == "--duckdb" ||
        a == "--log-dir" || a == "--idle-ms" || a == "--max-batches" || a == "--on-error") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (a == "--pipeline") flag_pipeline = *v;
      else if (a == "--workspace") o.workspace = *v;
      else if (a == "--name") o.name = *v;
      else if (a == "--duckdb") o.duckdb = *v;
      else if (a == "--log-dir") o.log_dir = *v;
      else if (a == "--idle-ms") {
        auto n = parse_unsigned_decimal(*v);
        if (!n) return std::unexpected("--idle-ms wants a number, got " + *v);
        o.idle_ms = *n;
      } else if (a == "--max-batches") {
        auto n = parse_unsigned_decimal(*v);
        if (!n) return std::unexpected("--max-batches wants a number, got " + *v);
        if (*n == 0)
          return std::unexpected(
              std::string("--max-batches 0 would do nothing; omit it to run until stopped"));
        o.max_batches = *n;
      } else {
        if (*v != "stop" && *v != "continue")
          return std::unexpected("--on-error takes stop or continue, got " + *v);
        o.continue_on_error = *v == "continue";
      }
    } else if (a.starts_with("-")) {
      return std::unexpected("unknown flag " + a);
    } else {
      bare = a;
    }
  }
  o.pipeline = !flag_pipeline.empty() ? flag_pipeline : bare;
  if (o.pipeline.empty())
    return std::unexpected(std::string("a pipeline path is required (see --help)"));
  return std::optional<FollowOptions>(std::move(o));
}

std::uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string follow_run_id(const std::string& name) {
  std::string slug = name;
  for (char& c : slug) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '-';
  }
  return fmt::format("run-follow-{}-{}", slug, unix_ms_now());
}

// The sinks' rows when the pipeline has sinks, else every node's.
std::uint64_t pass_rows(const RunResult& r) {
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

std::expected<void, std::string> follow(const FollowOptions& o) {
  const fs::path pipeline(o.pipeline);
  std::error_code ec;
  if (!fs::exists(pipeline, ec)) return std::unexpected("pipeline file not found: " + o.pipeline);
  // A bare file name has an empty folder part: that is the current folder, named so, because an
  // empty workspace reads as "none" and would switch off sub-pipeline confinement.
  fs::path workspace = o.workspace ? fs::path(*o.workspace) : pipeline.parent_path();
  if (workspace.empty()) workspace = ".";
  std::string name = o.name ? *o.name : pipeline.stem().string();
  if (name.empty()) name = "pipeline";
  // The name names the lock, the history file and the run folders.
  if (auto named = check_run_history_name(name); !named) return std::unexpected(named.error().message());

  auto lock = acquire_pipeline_run_lock(workspace, name);
  if (!lock) return std::unexpected(lock.error().message());

  auto text = read_pipeline_bytes(pipeline);
  if (!text) return std::unexpected("read " + o.pipeline + ": " + text.error());
  auto parsed = parse_pipeline_doc(strip_bom(*text));
  if (!parsed) return std::unexpected("parse " + o.pipeline + ": " + parsed.error());
  PipelineDoc doc = std::move(*parsed);
  if (auto merged = resolve_connection_refs(workspace, doc); !merged)
    return std::unexpected(merged.error().message());
  std::vector<std::pair<std::string, std::string>> masks;
  BundleSecretsOptions secrets;
  secrets.secret_masks = &masks;
  secrets.on_vault_note = [](const std::string& note) { std::fprintf(stderr, "sorbel: %s\n", note.c_str()); };
  if (auto loaded = load_bundle_secrets(doc.nodes, workspace, workspace / "secrets.env", secrets); !loaded)
    return std::unexpected(loaded.error());
  apply_context_vars(doc.nodes, workspace);

  const fs::path log_dir = o.log_dir ? fs::path(*o.log_dir) : workspace / "logs";
  set_workspace_env(workspace.string());
  set_log_dir_env(log_dir.string());
  auto duckdb = resolve_duckdb_bin(o.duckdb ? std::optional<fs::path>(*o.duckdb) : std::nullopt);
  if (!duckdb) return std::unexpected(duckdb.error());
  // A fresh handle per pass: variables set by one pass (ctl.setvar) and the node outputs it
  // recorded must not leak into the next.
  auto pass_handle = [&](const std::string& run_id) {
    EngineContext ctx = new_run_handle(*duckdb);
    ctx.capture_previews = false;
    ctx.merge_connections = [](const fs::path& ws, PipelineDoc& d) { return resolve_connection_refs(ws, d); };
    ctx.bundle_secret_masks = masks;
    set_run_id(ctx, run_id);
    return ctx;
  };

  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto installed = install_ctrl_c_stop_flag(stop); !installed)
    std::fprintf(stderr,
                 "follow: could not install a Ctrl-C handler (%s); Ctrl-C will stop the process "
                 "immediately\n",
                 installed.error().c_str());
  std::fprintf(stderr, "sorbel-runner follow: %s (workspace %s), idle %llums, on error: %s\n",
               o.pipeline.c_str(), workspace.c_str(), static_cast<unsigned long long>(o.idle_ms),
               o.continue_on_error ? "continue" : "stop");
  std::fprintf(stderr, "  Ctrl-C stops after the batch in flight finishes.\n");

  sweep_follow_sessions(workspace);
  FollowSession session;
  session.sessionId = follow_session_id(name, unix_ms_now());
  session.pipelineName = name;
  session.pipelinePath = o.pipeline;
  session.startedAt = rfc3339_now();
  session.state = "running";
  session.pid = static_cast<std::uint32_t>(::getpid());
  (void)write_follow_session(workspace, session);
  std::fprintf(stderr, "  session %s\n", session.sessionId.c_str());
  const auto started = std::chrono::steady_clock::now();

  std::uint64_t passes = 0, failed = 0, total_rows = 0;
  while (!stop->load()) {
    PipelineDoc pass_doc = doc;
    apply_date_tokens(pass_doc.nodes);
    const std::string run_id = follow_run_id(name);
    const std::string hash = pipeline_hash(pass_doc);
    EngineContext ctx = pass_handle(run_id);
    RunResult result = run_engine_pipeline(ctx, pass_doc, name);
    ++passes;

    if (!result.unchanged) {
      RunReceipt receipt = start_run_record(workspace, run_id, "follow", name, o.pipeline, hash,
                                            session.sessionId);
      finish_run_record(workspace, std::move(receipt), std::string(status_name(result.status)),
                        collect_receipt_nodes(result));
      RunRecord record = build_run_record(workspace, name, result, "follow");
      record.run_id = run_id;
      (void)record_run_history_or_warn(workspace, name, record);
    }

    const std::string now = rfc3339_now();
    ++session.pollCount;
    session.lastPollAt = now;
    if (!result.unchanged) {
      ++session.runCount;
      session.lastRunId = run_id;
      session.lastEventAt = now;
    }
    session.lastError = result.error;
    (void)write_follow_session(workspace, session);

    const bool ok = result.status == RunStatus::Ok;
    const std::uint64_t rows = pass_rows(result);
    total_rows += rows;
    if (ok && rows > 0) {
      std::printf("batch %s\n", fmt::format("{:<6} {:>8} rows  {:>6} ms", passes, rows, result.duration_ms).c_str());
    } else if (!ok) {
      ++failed;
      std::printf("batch %s\n", fmt::format("{:<6} FAILED       {:>6} ms  {}", passes, result.duration_ms,
                                            result.error.value_or("(no message)"))
                                    .c_str());
    }
    std::fflush(stdout);
    if (!ok && !o.continue_on_error) {
      std::fprintf(stderr,
                   "follow: stopping on a failed batch. The saved position did not advance, so "
                   "restarting re-reads the same records.\n");
      stop_follow_session(workspace, session);
      return std::unexpected(result.error.value_or("batch failed"));
    }
    if (o.max_batches && passes >= *o.max_batches) break;
    if (ok && rows > 0) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.idle_ms);
    while (!stop->load()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kIdleSlice));
    }
  }

  stop_follow_session(workspace, session);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "%s\n",
               fmt::format("follow: {} poll(s), {} run(s), {} row(s), {} failed, {:.1f}s elapsed", passes,
                           session.runCount, total_rows, failed, elapsed)
                   .c_str());
  return {};
}

}  // namespace

int run_follow_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  auto parsed = parse_follow_args(rest);
  if (parsed && !*parsed) {
    std::printf("%s\n", kFollowUsage);
    return 0;
  }
  auto done = parsed ? follow(**parsed) : std::unexpected(parsed.error());
  if (!done) {
    std::fprintf(stderr, "sorbel-runner follow: %s\n", done.error().c_str());
    return 2;
  }
  return 0;
}

}  // namespace sorbel
