/*
 * Turns property texts, environment variables, result rows and compiled stages into small owned
 * values or yes/no answers, keeping no state between calls. The setvar helpers fit together:
 * setvar_names collects the names, setvar_relation_name maps each to its relation, and
 * table_names_after_prefix can strip that prefix again.
 */
#include "engine/plan/plan_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

std::optional<std::string> json_str_if_not(const std::optional<std::string>& text,
                                           std::string_view other) {
  if (!text) return std::nullopt;
  std::string_view t = trim_view(*text);
  // Trimming comes first, so " Orders " against "orders" yields nothing.
  if (t.empty() || iequals_ascii(t, other)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> env_text(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  std::string_view t = trim_view(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string setvar_relation_name(std::string_view name) {
  return "sorbel_var__" + std::string(name);
}

std::set<std::string> setvar_names(const std::vector<PipelineNode>& nodes) {
  std::set<std::string> names;
  for (const auto& node : nodes) {
    if (node.data.componentId != "ctl.setvar" || !node.data.properties) continue;
    auto name = json_get_string(node.data.properties->get(), "name");
    if (!name) continue;
    // Trimmed because next_var_ref trims the text between the braces too; the two must agree for a
    // reference to be found.
    std::string_view t = trim_view(*name);
    if (!t.empty()) names.emplace(t);
  }
  return names;
}

std::vector<std::string> table_names_after_prefix(const std::vector<JsonValue>& rows,
                                                  std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    auto name = json_get_string(row.get(), "table_name");
    // With prefix "sorbel_var__", "sorbel_var__region" gives "region"; a name equal to the prefix
    // gives an empty text.
    if (name && name->starts_with(prefix)) out.push_back(name->substr(prefix.size()));
  }
  return out;
}

bool is_plain_sql_stage(const PlanStage& stage) {
  return !stage.native && stage.component_id != "snk.excel";
}

bool uses_legacy_counters(std::string_view text) {
  // The closing brace is part of the match, so "_NB_LINES}" does not count.
  return text.find("_NB_LINE}") != std::string_view::npos ||
         text.find("_NB_FILE}") != std::string_view::npos ||
         text.find("_DURATION}") != std::string_view::npos;
}

bool keep_stage(const std::set<std::string>& skipped, const PlanStage& stage) {
  // The sink test wins even when the sink's own id is in the skipped set.
  return stage.is_sink() || !skipped.contains(stage.node_id);
}

std::vector<std::size_t> publish_group_positions(const std::vector<PlanStage>& stages) {
  std::vector<std::size_t> positions;
  // Positions index this exact vector; removing or reordering stages afterwards makes them stale.
  for (std::size_t i = 0; i < stages.size(); ++i)
    if (stages[i].publish_group) positions.push_back(i);
  return positions;
}

}  // namespace sorbel
