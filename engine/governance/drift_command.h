#pragma once
// The `drift` command's work: one pipeline file read, its connections, bundle secrets and
// placeholders filled for its workspace, and the schema drift of its sources checked on a
// DuckDB program (schema_drift.h), with the report's text and JSON forms. Nothing is written
// to the workspace; the process environment gains SORBEL_WORKSPACE and SORBEL_DUCKDB_BIN.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/json/value.h"
#include "engine/governance/live_checks.h"

namespace sorbel {

struct DriftRequest {
  std::string pipeline;                            // the file, as the user named it
  std::optional<std::filesystem::path> workspace;  // else the file's folder (".": a bare name)
  std::optional<std::filesystem::path> duckdb;     // the `--duckdb` flag
  // Set to stop the probes (and the DuckDB they started); none: the check cannot be stopped.
  std::shared_ptr<std::atomic<bool>> stop;
};

struct DriftOutcome {
  std::string pipeline;  // as requested
  JsonValue report;      // detect_schema_drift's report
};

// Reads the file (read_checked_pipeline's errors), merges its connections through the host
// (its error's message() when that fails), fills bundle secrets from <workspace>/secrets.env
// and the placeholders, sets SORBEL_WORKSPACE, finds DuckDB (open_live_check_handle's error),
// calls host.before_live_checks, and probes every source that declares a schema. The secret
// values taken from the secrets files are masked in the report's notes. Error "cancelled" when
// the stop flag was set by the end: a stopped check has not shown that nothing drifted.
std::expected<DriftOutcome, std::string> run_drift_check(const DriftRequest& request,
                                                         const LiveCheckHost& host);

// Whether a source drifted in a breaking way (the report's "hasBreaking").
bool drift_is_breaking(const DriftOutcome& outcome);

// "drift: {pipeline}", then per source "  {nodeId} ({label}) [{componentId}]: {status}" with its
// missing, added and changed columns and its note, then the summary line; every line ends in a
// line break. Members missing from the report read as "", 0 or none.
std::string drift_text(const DriftOutcome& outcome);
// The report indented by two spaces, followed by a line break.
std::string drift_json(const DriftOutcome& outcome);

}  // namespace sorbel
