#pragma once
// What the checks that start DuckDB themselves (a review's data diff, schema drift, a branch
// comparison) share: the program around them, the DuckDB handle they run on, and the bounded
// read of the pipeline file they check.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// Merges the connection files a pipeline held as JSON names into its nodes' properties: the
// JSON form of ConnectionMerge, supplied by the caller for the same reason.
using JsonConnectionMerge =
    std::function<Result<void>(const std::filesystem::path& workspace, Json& pipeline)>;

// What the program around a live check supplies. Every member may be empty: nothing is then
// merged, and nothing happens before the checks start.
struct LiveCheckHost {
  // The connection merges of the secrets library, which sits above the engine.
  ConnectionMerge merge_connections;
  JsonConnectionMerge merge_json_connections;
  // Called once, after the DuckDB program has been found and before the first check starts
  // it: a command-line program turns Ctrl-C into the request's stop flag here, so that an
  // interrupt before that point still ends the program at once.
  std::function<void()> before_live_checks;
};

// The stop flag a request carries, or a fresh one (never set by anyone) when it carries none.
std::shared_ptr<std::atomic<bool>> live_check_stop_flag(std::shared_ptr<std::atomic<bool>> given);

// A fresh run handle on the DuckDB program of the `--duckdb` flag (resolve_duckdb_bin's
// rules), which is also published as SORBEL_DUCKDB_BIN to every child started afterwards.
// Error: resolve_duckdb_bin's text ("--duckdb path does not exist: {}").
std::expected<EngineContext, std::string> open_live_check_handle(
    const std::optional<std::filesystem::path>& duckdb);

// The placeholders a run or a live probe needs filled after the connections are merged. With a
// workspace: vault references, ${ENV:NAME} from the environment, <workspace>/secrets.env and
// secrets.enc, then context variables and date tokens; SORBEL_WORKSPACE (read from the
// environment by the probes and the secret masks) and ctx's settings then name the workspace.
// Without one: vault references, ${ENV:NAME} from the environment alone and date tokens; the
// environment is left alone. The values taken from the secrets files become ctx's masks, so
// that no error text shows them. Errors: load_bundle_secrets's texts. Call it only while no
// other thread of the process reads the environment.
std::expected<void, std::string> fill_live_check_placeholders(
    PipelineDoc& doc, const std::optional<std::filesystem::path>& workspace, EngineContext& ctx);

// The pipeline file read through read_pipeline_bytes (bounded, regular files only), its
// byte-order mark dropped, and parsed. Errors: "read {path}: {reason}", "parse {path}:
// {error}" with the path as given.
std::expected<PipelineDoc, std::string> read_checked_pipeline(const std::filesystem::path& path);

}  // namespace sorbel
