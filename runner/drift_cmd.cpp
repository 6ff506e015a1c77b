// `drift`: compares the declared schema of every source of one pipeline with the live schema of
// its real data. Exit 0 no breaking drift, 1 a declared column is missing or changed type, 2 the
// check could not be made.

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/pipeline_bytes.h"
#include "engine/base/stop_signals.h"
#include "engine/context/bundle_secrets.h"
#include "engine/context/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/governance/review_data_diff.h"
#include "engine/governance/schema_drift.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

constexpr std::string_view kDriftUsage =
    "sorbel-runner drift - detect schema drift in a pipeline's sources\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner drift --pipeline <file.json> [options]\n"
    "\n"
    "OPTIONS:\n"
    "    --json                 Emit the full report as JSON.\n"
    "    --workspace <dir>      Workspace root for placeholder/secret resolution\n"
    "                           (default: the pipeline file's directory).\n"
    "    --duckdb <path>        DuckDB CLI (else SORBEL_DUCKDB_BIN / PATH).\n"
    "\n"
    "For each source node that declares a schema, the live schema is read from the\n"
    "real data (the same path the Autodetect button uses) and compared to the\n"
    "declared one. Reports missing columns (the source no longer provides a declared\n"
    "column), added columns (present in the source but not declared), and type\n"
    "changes. Database / REST / streaming sources whose schema cannot be introspected\n"
    "are reported but do not affect the verdict.\n"
    "\n"
    "Exit code: 0 no breaking drift, 1 a declared column is missing or changed type,\n"
    "2 usage/IO error.";

struct DriftArgs {
  std::optional<std::string> pipeline;
  std::optional<std::string> workspace;
  std::optional<std::string> duckdb;
  bool json = false;
  bool help = false;
};

int drift_error(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner: %s\n", text.c_str());
  return 2;
}

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::expected<DriftArgs, std::string> parse_drift_args(const Args& args) {
  DriftArgs out;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::optional<std::string>& slot) -> std::expected<void, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
      slot = args[++i];
      return {};
    };
    if (a == "--pipeline" || a == "--workspace" || a == "--duckdb") {
      auto& slot = a == "--pipeline" ? out.pipeline : a == "--workspace" ? out.workspace : out.duckdb;
      if (auto set = value(slot); !set) return std::unexpected(set.error());
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    } else if (!a.starts_with("-") && !out.pipeline) {
      out.pipeline = a;
    } else {
      return std::unexpected("unknown argument: " + a);
    }
  }
  return out;
}

// Members of the report read leniently: absent or of another type reads as "", [] or 0.
std::string drift_text_at(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t drift_count_at(const Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

const Json& drift_array_at(const Json& o, const char* key) {
  static const Json empty = Json::array();
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : empty;
}

std::string drift_text(const std::string& pipeline, const Json& report) {
  std::string out = fmt::format("drift: {}\n", pipeline);
  for (const Json& s : drift_array_at(report, "sources")) {
    out += fmt::format("  {} ({}) [{}]: {}\n", drift_text_at(s, "nodeId"), drift_text_at(s, "label"),
                       drift_text_at(s, "componentId"), drift_text_at(s, "status"));
    if (auto missing = join_string_list(s, "missingColumns"); !missing.empty())
      out += fmt::format("    - missing: {}\n", missing);
    if (auto added = join_string_list(s, "addedColumns"); !added.empty())
      out += fmt::format("    + added:   {}\n", added);
    for (const Json& t : drift_array_at(s, "typeChanges"))
      out += fmt::format("    ~ type:    {} {} -> {}\n", drift_text_at(t, "column"), drift_text_at(t, "declared"),
                         drift_text_at(t, "live"));
    if (s.is_object())
      if (auto note = s.find("note"); note != s.end() && note->is_string())
        out += fmt::format("    ({})\n", note->get<std::string>());
  }
  const Json summary = report.is_object() && report.contains("summary") ? report["summary"] : Json();
  out += fmt::format(
      "  summary: {} checked, {} with drift, {} breaking, {} not-introspectable, {} unreadable, "
      "{} no-schema\n",
      drift_count_at(summary, "sourcesChecked"), drift_count_at(summary, "sourcesWithDrift"),
      drift_count_at(summary, "breakingSources"), drift_count_at(summary, "notIntrospectable"),
      drift_count_at(summary, "unreadable"), drift_count_at(summary, "noDeclaredSchema"));
  return out;
}

}  // namespace

int run_drift_command(const Args& args) {
  auto parsed = parse_drift_args(args);
  if (!parsed) return drift_error(parsed.error());
  if (parsed->help) {
    print_out(std::string(kDriftUsage) + "\n");
    return 0;
  }
  if (!parsed->pipeline) return drift_error("--pipeline <file.json> is required");
  const std::string& path = *parsed->pipeline;

  auto text = read_pipeline_bytes(path);
  if (!text) return drift_error(fmt::format("read {}: {}", path, text.error()));
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc) return drift_error(fmt::format("parse {}: {}", path, doc.error()));

  // A bare file name names the current folder as the workspace, as the run does: an empty
  // workspace would read as none and skip the workspace's policy and secrets.
  std::optional<std::filesystem::path> given;
  if (parsed->workspace) given = *parsed->workspace;
  const std::filesystem::path workspace = review_workspace_for(given, path);

  if (auto merged = resolve_connection_refs(workspace, *doc); !merged)
    return drift_error(merged.error().message());
  // The values taken from the secrets files are masked in every note the report shows.
  std::vector<std::pair<std::string, std::string>> secret_masks;
  BundleSecretsOptions secrets_options;
  secrets_options.secret_masks = &secret_masks;
  if (auto loaded = load_bundle_secrets(doc->nodes, workspace, workspace / "secrets.env", secrets_options);
      !loaded)
    return drift_error(loaded.error());
  substitute_placeholders(doc->nodes, workspace);
  set_workspace_env(workspace.string());

  std::optional<std::filesystem::path> duckdb_flag;
  if (parsed->duckdb) duckdb_flag = *parsed->duckdb;
  auto duckdb = resolve_duckdb_bin(duckdb_flag);
  if (!duckdb) return drift_error(duckdb.error());
  set_env_var("SORBEL_DUCKDB_BIN", duckdb->string());

  // Ctrl-C stops the probes (and the DuckDB they started); a stopped check has not shown that
  // nothing drifted, so it reports no verdict.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  (void)install_stop_signals(stop, "sorbel-runner: stopping; interrupt again to end at once");
  EngineContext ctx = new_run_handle(*duckdb);
  ctx.cancel = stop;
  ctx.bundle_secret_masks = std::move(secret_masks);
  Json report = detect_schema_drift(ctx, doc->nodes);
  if (stop->load()) return drift_error("cancelled");

  if (parsed->json)
    print_out(json_to_pretty(report) + "\n");
  else
    print_out(drift_text(path, report));
  std::fflush(stdout);
  auto breaking = report.find("hasBreaking");
  return breaking != report.end() && breaking->is_boolean() && breaking->get<bool>() ? 1 : 0;
}

}  // namespace sorbel
