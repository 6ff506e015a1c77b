#include "engine/sqltools/sql_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "engine/context/placeholders/context_vars.h"
#include "engine/base/secrecy.h"
#include "engine/base/sql/text.h"
#include "engine/context/engine_settings.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/asset_identity.h"
#include "engine/plan/plan_builder.h"
#include "engine/plan/plan_helpers.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {
namespace {

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ----- secrets switch -----

bool secrets_kept() {
  return current_engine_settings().export_include_secrets;
}

std::optional<std::filesystem::path> workspace_from_env() {
  auto raw = current_engine_settings().workspace;
  if (!raw || trim_unicode_space(*raw).empty()) return std::nullopt;
  return std::filesystem::path(*raw);
}

// ----- secret masks -----

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A context id names a file under contexts/: one that could reach another folder is skipped.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A text worth masking: not blank and not a placeholder that a later pass fills.
bool is_literal_secret(const std::string& value) {
  std::string_view t = trim_unicode_space(value);
  return !t.empty() && !t.starts_with("${");
}

// apiKey -> API_KEY, client_secret -> CLIENT_SECRET.
std::string upper_snake(std::string_view key) {
  std::string out;
  char prev = 0;
  for (std::size_t i = 0; i < key.size();) {
    char c = key[i];
    std::size_t len = 1;
    if (static_cast<unsigned char>(c) >= 0x80) len = utf8_decode(key, i).len;
    if (is_ascii_upper(c) && (is_ascii_lower(prev) || is_ascii_digit(prev))) out.push_back('_');
    if (is_ascii_upper(c) || is_ascii_lower(c) || is_ascii_digit(c)) {
      out.push_back(is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (!out.ends_with('_')) {
      out.push_back('_');
    }
    prev = c;
    i += len;
  }
  while (out.ends_with('_')) out.pop_back();
  return out;
}

void collect_context_secrets(const std::filesystem::path& workspace, SecretMasks& out) {
  auto repo = read_json_file(workspace / "repository.json");
  if (!repo || !repo->is_array()) return;
  for (const auto& item : *repo) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto id = item.find("id");
    if (type == item.end() || *type != "context" || id == item.end() || !id->is_string()) continue;
    const auto& id_text = id->get_ref<const std::string&>();
    if (!is_plain_file_name(id_text)) continue;
    auto file = read_json_file(workspace / "contexts" / (id_text + ".json"));
    if (!file || !file->is_object()) continue;
    auto vars = file->find("variables");
    if (vars == file->end() || !vars->is_array()) continue;
    for (const auto& var : *vars) {
      if (!var.is_object()) continue;
      auto secret = var.find("secret");
      auto value = var.find("value");
      if (secret == var.end() || *secret != true || value == var.end() || !value->is_string())
        continue;
      const auto& text = value->get_ref<const std::string&>();
      if (is_literal_secret(text)) out.emplace_back(text, "SORBEL_CONTEXT_SECRET");
    }
  }
}

// ----- native stage comments -----

std::string setting_text(const PlanStage& stage, const char* key) {
  if (!stage.native) return {};
  const Json& s = stage.native->settings.get();
  if (!s.is_object()) return {};
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t setting_count(const PlanStage& stage, const char* key) {
  if (!stage.native) return 0;
  const Json& s = stage.native->settings.get();
  if (!s.is_object()) return 0;
  auto it = s.find(key);
  if (it == s.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer())
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  return 0;
}

bool is_run_step(std::string_view id) {
  return id == "ctl.runpipeline" || id == "ctl.trigger" || id == "ctl.runjob";
}

bool runs_other_work(std::string_view id) {
  return is_run_step(id) || id == "ctl.try" || id == "ctl.iterate" || id == "ctl.foreach" ||
         id == "ctl.parallelize";
}

std::string explain_text(const PlanStage& stage) {
  const std::string& id = stage.component_id;
  if (is_run_step(id)) {
    std::uint64_t vars = setting_count(stage, "contextVarCount");
    if (vars > 0)
      return fmt::format("control step: runs job '{}' with {} context var(s)",
                         setting_text(stage, "pipeline"), vars);
    return fmt::format("control step: runs sub-pipeline '{}' as a side effect",
                       setting_text(stage, "pipeline"));
  }
  if (id == "ctl.try")
    return fmt::format("control step: installs fallback pipeline '{}' (ctl.try)",
                       setting_text(stage, "pipeline"));
  if (id == "ctl.iterate")
    return fmt::format("control step: runs sub-pipeline '{}' x{} (ctl.iterate)",
                       setting_text(stage, "pipeline"), setting_count(stage, "iterations"));
  if (id == "ctl.foreach") {
    std::uint64_t concurrency = setting_count(stage, "concurrency");
    if (concurrency <= 1)
      return fmt::format("control step: runs sub-pipeline '{}' once per upstream row (ctl.foreach)",
                         setting_text(stage, "pipeline"));
    return fmt::format(
        "control step: runs sub-pipeline '{}' once per upstream row, up to {} at a time "
        "(ctl.foreach)",
        setting_text(stage, "pipeline"), concurrency);
  }
  if (id == "ctl.parallelize")
    return fmt::format("control step: runs {} downstream branch(es) in parallel",
                       setting_count(stage, "branches"));
  if (id.starts_with("snk.")) {
    const std::optional<std::string>& reads =
        stage.main_input ? stage.main_input : stage.input_relation;
    if (reads)
      return fmt::format(
          "sink: '{}' connector writes rows from \"{}\" (runs in the Sorbel runtime, no DuckDB "
          "SQL)",
          id, *reads);
    return fmt::format("sink: '{}' connector (runs in the Sorbel runtime, no DuckDB SQL)", id);
  }
  if (id.starts_with("src."))
    return fmt::format(
        "source: '{}' connector fetches rows and materializes them as \"{}\" (runs in the Sorbel "
        "runtime, no DuckDB SQL)",
        id, stage.node_id);
  if (id.starts_with("code."))
    return fmt::format("code step: '{}' transforms rows in the Sorbel runtime (no DuckDB SQL)", id);
  if (id.starts_with("xf.ai."))
    return fmt::format("AI step: '{}' processes rows in the Sorbel runtime (no DuckDB SQL)", id);
  return fmt::format("'{}' runs in the Sorbel runtime (no DuckDB SQL)", id);
}

}  // namespace

std::string explain_native_stage(const PlanStage& stage) {
  return "/* " + explain_text(stage) + " */";
}

SecretMasks collect_secret_masks(const std::vector<PipelineNode>& nodes,
                                 const std::optional<std::filesystem::path>& workspace) {
  SecretMasks pairs;
  // Workspace files are outside the pipeline's control: a malformed one only means fewer masks.
  try {
    if (workspace) collect_context_secrets(*workspace, pairs);
  } catch (...) {
  }
  SecretMasks value_credentials;
  for (const auto& node : nodes) {
    if (!node.data.properties) continue;
    const Json& props = node.data.properties->get();
    if (!props.is_object()) continue;
    for (const auto& [key, value] : props.items()) {
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      // A credential written into a value (a URL's password, libpq's password=, ODBC's PWD=,
      // a token in a query) is masked under any property name.
      if (is_secret_property_name(key) && is_literal_secret(text))
        pairs.emplace_back(text, "${SORBEL_" + upper_snake(key) + "}");
      for (std::string_view credential : credential_values(text))
        value_credentials.emplace_back(std::string(credential), "${SORBEL_" + upper_snake(key) + "_PASSWORD}");
    }
  }
  // After the named secrets, so that a value both name and form reveal keeps its name's mask.
  pairs.insert(pairs.end(), value_credentials.begin(), value_credentials.end());
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  SecretMasks out;
  for (auto& pair : pairs) {
    if (!out.empty() && out.back().first == pair.first) continue;
    out.push_back(std::move(pair));
  }
  return out;
}

std::vector<StageSql> export_plan_sql(const std::vector<PlanStage>& stages,
                                      const SecretMasks& masks) {
  // The sinks of one DuckLake publish group commit together, so the transaction opens before
  // the first of them and closes after the last.
  std::optional<std::size_t> first_publish;
  std::optional<std::size_t> last_publish;
  if (const auto grouped = publish_group_positions(stages); !grouped.empty()) {
    first_publish = grouped.front();
    last_publish = grouped.back();
  }

  std::vector<StageSql> out;
  out.reserve(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const PlanStage& stage = stages[i];
    std::string text;
    if (trim_unicode_space(stage.sql).empty()) {
      text = explain_native_stage(stage);
    } else if (runs_other_work(stage.component_id)) {
      text = explain_native_stage(stage) + "\n" + rename_relations_in_sql(stage.sql, masks);
    } else {
      text = rename_relations_in_sql(stage.sql, masks);
    }
    if (first_publish && i == *first_publish) text = "BEGIN TRANSACTION;\n" + text;
    if (last_publish && i == *last_publish) text += "\nCOMMIT; DETACH sorbel_dst;";
    out.push_back(
        StageSql{stage.node_id, stage.label, stage.is_sink() ? "sink" : "view", std::move(text)});
  }
  return out;
}

Result<std::vector<StageSql>> export_pipeline_sql(const PipelineDoc& doc) {
  const bool keep_secrets = secrets_kept();
  TRY_ASSIGN(RunPlan plan, build_plan(doc, true));
  SecretMasks masks;
  if (!keep_secrets) masks = collect_secret_masks(doc.nodes, workspace_from_env());
  return export_plan_sql(plan.stages, masks);
}

}  // namespace sorbel
