#pragma once
// Following a pipeline: one pipeline run pass after pass in one warm process, until a stop, a
// pass limit or a failed pass ends it. Progress between passes lives in the engine's saved
// state, which moves only after a whole run succeeded; the loop keeps the pipeline's run lock
// for its life, records every pass that found something as a run (trigger "follow", the
// session as its parent), and keeps a follow session record for operators.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"

namespace sorbel {

struct FollowRequest {
  std::string pipeline;  // the file as given: messages, the session and the receipts name it so
  std::optional<std::filesystem::path> workspace;  // default: the pipeline file's folder
  std::optional<std::filesystem::path> duckdb;
  std::optional<std::filesystem::path> log_dir;  // default: <workspace>/logs
  std::optional<std::string> name;               // default: the file's stem, else "pipeline"
  std::uint64_t idle_ms = 1000;                  // the wait after a pass that read nothing
  std::optional<std::uint64_t> max_batches;      // absent: until stopped
  bool continue_on_error = false;
  // Connection files merged into the document and, through each pass's context, into every
  // sub-pipeline it runs. Absent: references stay unmerged.
  ConnectionMerge merge_connections;
};

// How the follow began, for the front end's opening lines.
struct FollowStart {
  std::filesystem::path workspace;
  std::string session_id;
};

// What the loop tells its front end. Every member may be empty.
struct FollowHost {
  // Called once the pipeline is read and its secrets loaded, before the session starts: the
  // flag that ends the loop, checked between passes and during the idle wait (a pass in flight
  // finishes). The runner installs its Ctrl-C handler here, so that until then an interrupt
  // still ends the process at once. Empty, or a null flag: only the pass limit or a failed
  // pass ends the loop.
  std::function<std::shared_ptr<std::atomic<bool>>()> arm_stop;
  // The session record is written; the first pass starts next.
  std::function<void(const FollowStart&)> on_started;
  // A line for standard output: "batch {n} {rows} rows {ms} ms" for a pass that read rows,
  // "batch {n} FAILED {ms} ms {error}" for a failed one; nothing for a pass that read nothing.
  std::function<void(const std::string&)> on_batch;
  // A line for standard error: a vault warning ("sorbel: {note}"), and the notice that a
  // failed pass stops the loop.
  std::function<void(const std::string&)> on_notice;
};

// The totals of a follow that ended by a stop, its pass limit or a failed pass.
struct FollowSummary {
  std::uint64_t passes = 0;
  std::uint64_t runs = 0;  // passes that found something and were recorded as runs
  std::uint64_t rows = 0;
  std::uint64_t failed = 0;
  double elapsed_seconds = 0;
  // Set when a failed pass ended the loop: its error text, else "batch failed". The work ran
  // and failed, which is not an error of the follow itself.
  std::optional<std::string> stopped_by_failure;
};

// Follows the pipeline until the stop flag, the pass limit or (unless continue_on_error) a
// failed pass; the session is marked "stopped" on each of these, and a failed pass that ends
// the loop is in the summary's `stopped_by_failure`. Errors, all before the session starts:
// the run name refused by check_run_history_name; the run lock held elsewhere; "pipeline file
// not found: {pipeline}", "read {pipeline}: {reason}", "parse {pipeline}: {reason}"; a
// connection file's error; a bundle secrets error; the DuckDB program not found.
Result<FollowSummary> run_follow_loop(const FollowRequest& request, const FollowHost& host);

// "follow: {passes} poll(s), {runs} run(s), {rows} row(s), {failed} failed, {s:.1f}s elapsed"
std::string follow_summary_text(const FollowSummary& summary);

// The rows a pass reports: the sinks' rows when the pipeline has sinks, else every node's.
std::uint64_t follow_pass_rows(const RunResult& result);

}  // namespace sorbel
