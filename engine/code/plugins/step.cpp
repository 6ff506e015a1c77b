/*
 * Turns one external component run into DuckDB tables: the upstream relation is exported to an
 * exchange file, a child process works on it, and the files it leaves are loaded back. The paths
 * in the request are the only link between the two sides, so the names built here must stay the
 * same from export to cleanup. The order of the steps matters: artifacts and the component's
 * verdict are checked before a table is replaced, and the output table must exist before an empty
 * reject table can copy its columns. The caller gets back a one-line summary.
 */
#include "engine/code/plugins/step.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/code/plugins/component_policy_gate.h"
#include "engine/code/exchange_files.h"
#include "engine/code/plugins/runner.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// Joins whichever fields are set, so 1200 rows with fraction 0.256 and relation "orders" print as
// "  orders ext.a: 1200 row(s), 26%" for a component "ext.a". A message with no field set prints
// nothing.
void print_plugin_progress(std::string_view relation, std::string_view component,
                           const plugin::Progress& progress) {
  std::vector<std::string> parts;
  if (progress.rows) parts.push_back(fmt::format("{} row(s)", *progress.rows));
  if (progress.fraction) {
    // NaN is caught first because std::clamp would pass it through, and converting it to long is
    // undefined. The clamp keeps the result between 0% and 100%.
    const double clamped = std::isnan(*progress.fraction) ? 0.0 : std::clamp(*progress.fraction, 0.0, 1.0);
    parts.push_back(fmt::format("{}%", static_cast<long>(std::nearbyint(clamped * 100.0))));
  }
  if (progress.message) parts.push_back(*progress.message);
  if (parts.empty()) return;
  std::string line = fmt::format("  {} {}: {}\n", relation, component, fmt::join(parts, ", "));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// For cleanup where a failure must not change the step's result; a file that does not exist is no
// error either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Works on the text of the path alone: links are not followed and the file need not exist yet. If
// the current folder cannot be determined, the path comes back as given.
fs::path absolute_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  return ec ? path : full.lexically_normal();
}

std::unexpected<EngineError> component_failure(std::string_view component, std::string_view text) {
  return other_error(fmt::format("{}: {}", component, text));
}

}  // namespace

Result<std::string> run_plugin_component(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const std::string relation = settings.value("node_id", std::string(call.relation));
  const std::string component_id = settings.value("component_id", std::string());
  std::optional<std::string> upstream;
  // Without a string here the component runs as a source: nothing is exported and the request
  // names no "main" input.
  if (auto it = settings.find("upstream"); it != settings.end() && it->is_string()) upstream = it->get<std::string>();
  const Json properties = settings.contains("properties") ? settings.at("properties") : Json(nullptr);
  const fs::path workspace(call.workspace.empty() ? std::string_view(".") : call.workspace);

  // Comes before the lookup, so a denied component is reported as denied whether or not it is
  // installed.
  TRY(check_component_allowed(workspace, component_id));

  std::optional<InstalledComponent> component = find_component_manifest(workspace, component_id);
  if (!component)
    return config_error(fmt::format("{} is not installed in this workspace (looked in {}/)", component_id, "components"));

  const std::string format_word = choose_interchange(component->manifest.runtime.interchange, arrow_interchange_usable(call.ctx));
  const InterchangeFormat& format = interchange_format(format_word);
  const auto triple = exchange_file_paths(absolute_or_same(call.database), relation);
  const std::string ext(format.extension);
  fs::path input_file = triple[0];
  input_file.replace_extension(ext);
  fs::path output_file = triple[1];
  output_file.replace_extension(ext);
  fs::path reject_file = triple[1];
  // With extension "parquet", an output path "a.parquet" gets the reject path "a.reject.parquet"
  // beside it.
  reject_file.replace_extension("reject." + ext);
  const std::string reject_relation = relation + "__reject";

  plugin::Request request;
  request.phase = "execute";
  request.component = component_id;
  request.version = component->manifest.version;
  request.properties = properties;
  request.format = format_word;
  if (upstream) {
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("{}COPY (SELECT * FROM {}) TO '{}' ({});", format.prefix, quote_ident(*upstream),
                                   sql_path_literal(input_file), format.copy_option),
                       false));
    request.inputs["main"] = input_file.string();
  }
  // Rejects are later detected by the mere existence of this file, so one left by an earlier run
  // would be loaded as this run's rejects.
  remove_quietly(reject_file);

  // The component runs in its own folder: every path it is handed is absolute, or a relative
  // workspace or database path would point it somewhere else.
  const fs::path artifact_dir = absolute_or_same(
      workspace / "artifacts" / (call.run_id.empty() ? std::string("adhoc") : std::string(call.run_id)) / relation);
  std::error_code ec;
  fs::create_directories(artifact_dir, ec);
  if (ec) return other_error(fmt::format("{}: {}", artifact_dir.string(), ec.message()));

  request.output = output_file.string();
  request.artifactDir = artifact_dir.string();
  request.reject = reject_file.string();
  request.runId = std::string(call.run_id);

  auto response = plugin::run_plugin_process(
      *component, request,
      [&](const plugin::Progress& progress) { print_plugin_progress(relation, component_id, progress); },
      call.ctx.cancel.get());
  if (!response) {
    // The runner reports a cancel only as this exact text; if the wording changed there, a stopped
    // run would show up as a component failure.
    if (response.error() == "cancelled") return cancelled_error();
    return component_failure(component_id, response.error());
  }
  if (upstream) remove_quietly(input_file);
  fs::path reject_tmp = reject_file;
  // Only the last extension is replaced: "a.reject.parquet" gives "a.reject.tmp".
  reject_tmp.replace_extension("tmp");
  remove_quietly(reject_tmp);

  // Checked before the ok flag is read, so a bad artifact is reported ahead of the component's own
  // error text.
  auto verified = plugin::check_plugin_artifacts(artifact_dir.string(), response->artifacts);
  if (!verified) return component_failure(component_id, verified.error());
  if (!response->ok)
    return component_failure(component_id, response->error.value_or("the component reported a failure"));

  const bool has_outputs = !component->manifest.outputs.empty();
  if (has_outputs) {
    if (!fs::exists(output_file))
      return other_error(fmt::format("{} said it succeeded but wrote no output at {}", component_id, output_file.string()));
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("{}CREATE OR REPLACE TABLE {} AS SELECT * FROM {};", format.prefix,
                                   quote_ident(relation),
                                   interchange_read_expr(format_word, sql_path_literal(output_file))),
                       false));
  }
  // A reject file is loaded as it is. Without one, an empty table replaces the rejects of an
  // earlier run, with the columns of the upstream or, for a source, of the output table just made.
  // With neither upstream nor outputs there are no columns to copy, and no reject table is made.
  std::optional<std::string> reject_sql;
  if (fs::exists(reject_file)) {
    reject_sql = fmt::format("{}CREATE OR REPLACE TABLE {} AS SELECT * FROM {};", format.prefix,
                             quote_ident(reject_relation),
                             interchange_read_expr(format_word, sql_path_literal(reject_file)));
  } else if (upstream || has_outputs) {
    reject_sql = fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM {} WHERE 1=0;", quote_ident(reject_relation),
                             quote_ident(upstream ? *upstream : relation));
  }
  if (reject_sql) TRY(run_duckdb_cli(call.ctx, call.database, *reject_sql, false));

  const std::uint64_t rejected = reject_sql ? count_table_rows(call.ctx, call.database, reject_relation) : 0;
  remove_quietly(reject_file);
  remove_quietly(output_file);
  // With outputs the count comes from the loaded table, not from what the component claims;
  // without them its own figure is all there is, and a missing one counts as 0.
  const std::uint64_t delivered = has_outputs ? count_table_rows(call.ctx, call.database, relation)
                                              : response->rows.value_or(0);
  if (response->artifacts.empty()) fs::remove(artifact_dir, ec);  // only when empty

  std::string summary;
  if (rejected > 0) summary = fmt::format("{}: {} row(s) -> {}, {} rejected", component_id, delivered, relation, rejected);
  else if (has_outputs) summary = fmt::format("{}: {} row(s) -> {}", component_id, delivered, relation);
  // No outputs: the component made no relation, so the run has none to count or show.
  else summary = fmt::format("{}{}: {} row(s) delivered", kNoRelationMarker, component_id, delivered);
  if (!verified->empty()) {
    summary += fmt::format(", {} artifact(s)", verified->size());
    // The list is optional: without it the artifacts still count in the summary but are not
    // recorded. Its mutex is held for the whole loop, so one step's artifacts stay together.
    if (call.ctx.component_artifacts) {
      std::lock_guard lock(call.ctx.component_artifacts->mu);
      for (const plugin::VerifiedArtifact& artifact : *verified) {
        ArtifactRef record;
        record.node = relation;
        record.uri = artifact.uri;
        record.name = fs::path(artifact.uri).filename().string();
        record.role = artifact.role.value_or("");
        record.mediaType = artifact.mediaType;
        record.sizeBytes = artifact.bytes;
        record.sha256 = artifact.hash;
        call.ctx.component_artifacts->value.push_back(std::move(record));
      }
    }
  }
  return summary;
}

}  // namespace sorbel
