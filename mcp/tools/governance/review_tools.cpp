/*
 * Compares two pipeline versions, scores one pipeline, and checks sources against their declared
 * schemas, with the judging left to the governance engine. The handlers load pipelines as JSON and
 * return the engine's report. Drift checks, alone or within the trust report, go through one
 * preparation step that parses the document, merges connection files, builds the engine context
 * and fills placeholders, in that order. The diff needs no such context, and the trust report
 * needs it only when checkDrift is true.
 */
#include "mcp/tools/governance/review_tools.h"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/exec/engine_context.h"
#include "engine/governance/change_review.h"
#include "engine/governance/live_checks.h"
#include "engine/governance/schema_drift.h"
#include "engine/governance/trust_report.h"
#include "mcp/tools/args.h"
#include "secrets/connection_refs.h"

namespace sorbel::mcp {
namespace {

// A pipeline made ready for a live check, with the context its probes run on.
struct ReviewLiveCheck {
  // The resolved form, which can differ from the JSON the caller loaded.
  PipelineDoc doc;
  // Held by value; trust_report_tool lends a pointer to it, so this object must outlive that call.
  EngineContext ctx;
};

// The pipeline resolved as a run resolves it: connection files and the workspace's secrets and
// context variables only with a `workspace`; vault references, environment placeholders and
// date tokens always. The DuckDB program goes to the engine in the context, not the environment.
std::expected<ReviewLiveCheck, std::string> review_prepare_live_check(const Json& document,
                                                                      const Json& arguments) {
  // Parses into a document of its own, so the merging and filling below leave the caller's JSON as
  // it was.
  auto doc = pipeline_doc_from_arg(document);
  if (!doc) return std::unexpected(doc.error());
  std::optional<std::filesystem::path> workspace;
  if (auto given = string_arg(arguments, "workspace")) workspace = std::filesystem::path(*given);
  // A connection file that cannot be merged ends the check, since a live probe would run on an
  // incomplete source; load_diff_side carries on in the same case.
  if (workspace)
    if (auto merged = resolve_connection_refs(*workspace, *doc); !merged)
      return std::unexpected(merged.error().message());
  std::optional<std::filesystem::path> folder;
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. Only the context gets the
  // absolute folder: "data" under a current directory of /srv becomes /srv/data there, while the
  // merge above and the filling below take the path as given.
  if (workspace) folder = std::filesystem::absolute(*workspace, ec);
  EngineContext ctx = analysis_run_handle(arguments, folder);
  ctx.settings.duckdb_bin = ctx.duckdb_bin.string();
  // Comes after the merge so that it also sees what a connection file brought into the document,
  // and after the context because it takes that as an argument.
  if (auto filled = fill_live_check_placeholders(*doc, workspace, ctx); !filled)
    return std::unexpected(filled.error());
  return ReviewLiveCheck{std::move(*doc), std::move(ctx)};
}

}  // namespace

// An inline object wins over a path: with both given, the file is not opened. A value under
// `object_key` that is no object is passed over, and the path decides. Connection files are merged
// only for a side read from disk, as an inline object has no folder to look in.
std::expected<JsonValue, std::string> load_diff_side(const Json& arguments, std::string_view object_key,
                                                     std::string_view path_key) {
  if (arguments.is_object()) {
    if (auto it = arguments.find(object_key); it != arguments.end() && it->is_object()) return JsonValue(*it);
  }
  auto path_text = string_arg(arguments, path_key);
  if (!path_text)
    return std::unexpected(fmt::format("provide '{}' (object) or '{}' (string)", object_key, path_key));
  const std::filesystem::path path(*path_text);
  auto parsed = read_pipeline_json_file(path, *path_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::filesystem::path base = path.parent_path();
  // A bare "orders.json" has an empty parent path and is resolved against the current directory;
  // "flows/orders.json" gives "flows".
  if (base.empty()) base = ".";
  // A side on disk is compared as it would run: its connection files merged. A reference that
  // cannot be merged leaves the rest as it is; the compile check shows what it lacks.
  (void)resolve_connection_refs_json(base, **parsed);
  return std::move(*parsed);
}

// Loads both sides before comparing. When both are faulty, only the fault of `before` is reported.
ToolOutcome diff_pipelines_tool(const Json& arguments) {
  auto before = load_diff_side(arguments, "before", "beforePath");
  if (!before) return std::unexpected(before.error());
  auto after = load_diff_side(arguments, "after", "afterPath");
  if (!after) return std::unexpected(after.error());
  Json report = review_pipeline_change(**before, **after);
  // Assigning by key throws on a JSON array, text or number, so a report of another kind is passed
  // on without "ok".
  if (report.is_object()) report["ok"] = true;
  return JsonValue(std::move(report));
}

ToolOutcome trust_report_tool(const Json& arguments) {
  auto loaded = load_pipeline_arg(arguments);
  if (!loaded) return std::unexpected(loaded.error());
  // Checks validity only and drops the parsed document; the static report below is built from the
  // JSON as loaded.
  if (auto doc = pipeline_doc_from_arg(*loaded->document); !doc) return std::unexpected(doc.error());
  // The null context stands for no live check: this path returns before any is prepared, so
  // connection files are not merged and placeholders not filled here.
  if (!bool_arg(arguments, "checkDrift", false))
    return JsonValue(build_trust_report(*loaded->document, nullptr));
  auto check = review_prepare_live_check(*loaded->document, arguments);
  if (!check) return std::unexpected(check.error());
  // Scores the resolved document, written back to JSON, in place of the loaded one, so that the
  // report and the live schemas refer to the same sources. The context pointer leads into `check`,
  // which lives until the call returns.
  return JsonValue(build_trust_report(serialize_pipeline_doc(check->doc), &check->ctx));
}

ToolOutcome schema_drift_tool(const Json& arguments) {
  auto loaded = load_pipeline_arg(arguments);
  if (!loaded) return std::unexpected(loaded.error());
  // Also refuses a document that is no pipeline, which is why this handler has no separate check
  // as trust_report_tool does.
  auto check = review_prepare_live_check(*loaded->document, arguments);
  if (!check) return std::unexpected(check.error());
  // Takes the nodes alone; the edges play no part in comparing a source with its own schema.
  return JsonValue(detect_schema_drift(check->ctx, check->doc.nodes));
}

// Each side has its own choice of object or path, and the two may be mixed: {"before": {...},
// "afterPath": "new.json"} is a valid call. The four key names must match those
// diff_pipelines_tool passes to load_diff_side.
ToolRow diff_pipelines_tool_row() {
  return {.name = "diff_pipelines",
          .handler = diff_pipelines_tool,
          .description =
              "Diff two pipeline versions for review: reports nodes added/removed/changed (by component, properties, or compiled SQL) and edges added/removed, with a summary. Compile-only and read-only; no DuckDB binary needed. Give each side as a 'before'/'after' object or a 'beforePath'/'afterPath' file.",
          .properties = {
              {.name = "before", .type = "object", .description = "Baseline pipeline object."},
              {.name = "after", .type = "object", .description = "Changed pipeline object."},
              {.name = "beforePath", .type = "string", .description = "Path to the baseline pipeline .json (use instead of 'before')."},
              {.name = "afterPath", .type = "string", .description = "Path to the changed pipeline .json (use instead of 'after')."}},
          .choices = {{{"before"}, {"beforePath"}}, {{"after"}, {"afterPath"}}},
          .read_only = true};
}

// checkDrift is optional, and the false its description promises is the fallback given to bool_arg
// in the handler; change the two together.
ToolRow trust_report_tool_row() {
  return {.name = "trust_report",
          .handler = trust_report_tool,
          .description =
              "Score a pipeline's trustworthiness and explain every deduction: compile status, structural risks (joins without keys, orphan nodes, no sink), and columns that look like PII but are neither contract-tagged nor masked. Returns a 0-100 score, a letter grade, and the findings each lost point came from. Static by default (no DuckDB binary needed); pass checkDrift:true to also read each source's live schema and deduct for sources that drifted from their declared schema.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "checkDrift", .type = "boolean", .description = "Also check live schema drift on the sources (needs a DuckDB binary). Default false keeps the report fully static."},
              {.name = "workspace", .type = "string", .description = "Workspace root to resolve ${workspace}/${date} in source paths (used with checkDrift)."},
              {.name = "duckdb", .type = "string", .description = "DuckDB CLI path for checkDrift. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

// Has no switch like checkDrift, because every call prepares a live check.
ToolRow schema_drift_tool_row() {
  return {.name = "schema_drift",
          .handler = schema_drift_tool,
          .description =
              "Detect schema drift in a pipeline's sources: for each source node that declares a schema, read the source's LIVE schema from the real data and compare it. Reports missing columns (the source no longer provides a declared column), added columns, and type changes, with a breaking/non-breaking verdict. Read-only; needs a DuckDB binary. Pass 'workspace' to resolve ${workspace}/${date} placeholders in source paths.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "workspace", .type = "string", .description = "Workspace root to resolve ${workspace}/${date} placeholders in source paths."},
              {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

}  // namespace sorbel::mcp
