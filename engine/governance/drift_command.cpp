/*
 * Takes one pipeline file through to a drift report and renders that report as text or JSON.
 * run_drift_check edits the parsed document in place: connections first, then secrets, then
 * placeholders, so whatever a merged connection brings in is already there when the later steps
 * run. A failure in reading, merging or loading secrets returns before the DuckDB program is
 * looked up. The other functions only read the finished report and start nothing.
 */
#include "engine/governance/drift_command.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/doc/node_props.h"
#include "engine/governance/report_reading_internal.h"
#include "engine/governance/review_data_diff.h"
#include "engine/governance/schema_drift.h"

namespace sorbel {

std::expected<DriftOutcome, std::string> run_drift_check(const DriftRequest& request,
                                                         const LiveCheckHost& host) {
  auto doc = read_checked_pipeline(request.pipeline);
  if (!doc) return std::unexpected(doc.error());

  // A bare file name names the current folder as the workspace, as the run does: an empty
  // workspace would read as none and skip the workspace's policy and secrets.
  const std::filesystem::path workspace = review_workspace_for(request.workspace, request.pipeline);

  if (host.merge_connections)
    if (auto merged = host.merge_connections(workspace, *doc); !merged)
      return std::unexpected(merged.error().message());
  // The values taken from the secrets files are masked in every note the report shows.
  std::vector<std::pair<std::string, std::string>> secret_masks;
  BundleSecretsOptions secrets_options;
  // The loader fills secret_masks through this pointer, so the vector has to outlive the call; it
  // is moved into the handle only afterwards.
  secrets_options.secret_masks = &secret_masks;
  if (auto loaded = load_bundle_secrets(doc->nodes, workspace, workspace / "secrets.env", secrets_options);
      !loaded)
    return std::unexpected(loaded.error());
  substitute_placeholders(doc->nodes, workspace);
  // Has to come before detect_schema_drift, because the probes read the workspace from the
  // environment. The change holds for the whole process, not just for this check.
  set_workspace_env(workspace.string());

  auto ctx = open_live_check_handle(request.duckdb);
  if (!ctx) return std::unexpected(ctx.error());
  // A stopped check has not shown that nothing drifted, so it reports no verdict.
  const auto stop = live_check_stop_flag(request.stop);
  if (host.before_live_checks) host.before_live_checks();
  // The handle shares the request's flag, so a stop set from elsewhere while the probes run is
  // seen both by them and by the test below.
  ctx->cancel = stop;
  ctx->bundle_secret_masks = std::move(secret_masks);
  Json report = detect_schema_drift(*ctx, doc->nodes);
  // Read after the probes, so a stop that lands once the last source is done still discards the
  // finished report.
  if (stop->load()) return std::unexpected(std::string("cancelled"));
  return DriftOutcome{request.pipeline, std::move(report)};
}

bool drift_is_breaking(const DriftOutcome& outcome) { return report_flag(*outcome.report, "hasBreaking"); }

std::string drift_text(const DriftOutcome& outcome) {
  const Json& report = *outcome.report;
  std::string out = fmt::format("drift: {}\n", outcome.pipeline);
  for (const Json& s : report_array(report, "sources")) {
    out += fmt::format("  {} ({}) [{}]: {}\n", report_text(s, "nodeId"), report_text(s, "label"),
                       report_text(s, "componentId"), report_text(s, "status"));
    if (auto missing = join_string_list(s, "missingColumns"); !missing.empty())
      out += fmt::format("    - missing: {}\n", missing);
    if (auto added = join_string_list(s, "addedColumns"); !added.empty())
      out += fmt::format("    + added:   {}\n", added);
    // One line per changed column: column "amount" declared "INTEGER" and live "VARCHAR" gives "
    // ~ type:    amount INTEGER -> VARCHAR".
    for (const Json& t : report_array(s, "typeChanges"))
      out += fmt::format("    ~ type:    {} {} -> {}\n", report_text(t, "column"), report_text(t, "declared"),
                         report_text(t, "live"));
    // The type test guards the get below, which throws on a value that is not a string; a null
    // note prints no line.
    if (const Json* note = find_prop(s, "note"); note && note->is_string())
      out += fmt::format("    ({})\n", note->get<std::string>());
  }
  const Json& summary = report_value(report, "summary");
  out += fmt::format(
      "  summary: {} checked, {} with drift, {} breaking, {} not-introspectable, {} unreadable, "
      "{} no-schema\n",
      report_count(summary, "sourcesChecked"), report_count(summary, "sourcesWithDrift"),
      report_count(summary, "breakingSources"), report_count(summary, "notIntrospectable"),
      report_count(summary, "unreadable"), report_count(summary, "noDeclaredSchema"));
  return out;
}

std::string drift_json(const DriftOutcome& outcome) { return json_to_pretty(*outcome.report) + "\n"; }

}  // namespace sorbel
