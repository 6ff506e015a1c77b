#pragma once
// The `review` command's work: two versions of one pipeline read and compared (change_review.h),
// each checked for compiling and, on request, both run without their sinks and compared by row
// counts, and the after version's sources checked for schema drift (review_data_diff.h); with
// the answer's text, JSON and findings forms. Nothing is written to the workspace; the live
// checks set SORBEL_WORKSPACE and SORBEL_DUCKDB_BIN for the process.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/governance/check_report_format.h"
#include "engine/governance/live_checks.h"
#include "engine/records/report_writers.h"

namespace sorbel {

struct ReviewRequest {
  std::string before;  // the files, as the user named them
  std::string after;
  bool data = false;   // run both versions without their sinks and compare row counts
  bool drift = false;  // check the after version's sources for schema drift
  std::optional<std::filesystem::path> duckdb;     // the `--duckdb` flag
  std::optional<std::filesystem::path> workspace;  // else each file's folder
  // Set to stop the runs and probes; none: they cannot be stopped.
  std::shared_ptr<std::atomic<bool>> stop;
};

// One reviewed version: the path as given, the document with its connections merged, and why
// it does not compile (none when it does).
struct ReviewedVersion {
  std::string path;
  JsonValue document;
  std::optional<std::string> compile_error;
};

struct ReviewOutcome {
  ReviewedVersion before;
  ReviewedVersion after;
  JsonValue diff;       // review_pipeline_change of the two documents
  bool with_data = false;
  bool with_drift = false;
  JsonValue data_diff;  // build_data_diff's document; null without the data diff
  JsonValue drift;      // check_after_version_drift's report; null when not checked
  // The after version does not compile, failed to run, or its drift check failed or found a
  // breaking drift.
  bool after_failed = false;
};

// Reads both files as JSON ("read {path}: {reason}", "parse {path}: {error}", the before file
// first), merges each one's connections through host.merge_json_connections for its workspace
// (a failure is left for the compile check and the runs to show), checks both compile and
// compares them. With `data` or `drift`: finds DuckDB (open_live_check_handle's error), calls
// host.before_live_checks, then runs the before version and the after one (not when stopped)
// and checks the after version's drift (not when stopped), all for the before file's
// workspace, with host.merge_connections applied to the runs. Error "cancelled" when the stop
// flag was set by then: a stopped review has shown nothing and gives no verdict.
std::expected<ReviewOutcome, std::string> run_review(const ReviewRequest& request,
                                                     const LiveCheckHost& host);

// {"before": {"path", "compiles", "error"}, "after": ..., "diff", "dataDiff", "schemaDrift"}.
Json review_document(const ReviewOutcome& outcome);

// The findings of the CI reports, in order: each version's compile check (a before version
// that does not compile is rule "compile-before" and passes), the added, removed and changed
// nodes, then with the data diff each side's run ("data-run"; a failed before run is
// "data-run-before" and passes) and each row-count change, then with drift one finding per
// source ("schema-drift": only a breaking drift or a failed check fails).
std::vector<ReportFinding> review_findings(const ReviewOutcome& outcome);

// The text form: both paths, whether each compiles, node and edge counts, each node change,
// then the data diff and the drift of changed sources when they were asked for. Every line
// ends in a line break.
std::string review_text(const ReviewOutcome& outcome);

// The whole answer: the report of `format` (command "review"; the JSON one with
// review_document merged in) unless `format` is Text; else review_document indented with a
// line break after it when `json`; else review_text.
std::string review_output(const ReviewOutcome& outcome, CheckReportFormat format, bool json);

}  // namespace sorbel
