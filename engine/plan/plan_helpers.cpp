#include "engine/plan/plan_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"

namespace sorbel {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (extra == 4 || s.size() - i <= extra) return false;
    std::uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> json_str_if_not(const std::optional<std::string>& text,
                                           std::string_view other) {
  if (!text) return std::nullopt;
  std::string_view t = trim_view(*text);
  if (t.empty() || ascii_iequals(t, other)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> env_text(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr || !valid_utf8(raw)) return std::nullopt;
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
    if (name && name->starts_with(prefix)) out.push_back(name->substr(prefix.size()));
  }
  return out;
}

std::optional<std::string> main_input_relation(const NodeInputs& inputs) {
  auto it = inputs.find("main");
  if (it == inputs.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

bool is_plain_sql_stage(const PlanStage& stage) {
  return !stage.native && stage.component_id != "snk.excel";
}

bool uses_legacy_counters(std::string_view text) {
  return text.find("_NB_LINE}") != std::string_view::npos ||
         text.find("_NB_FILE}") != std::string_view::npos ||
         text.find("_DURATION}") != std::string_view::npos;
}

bool keep_stage(const std::set<std::string>& skipped, const PlanStage& stage) {
  return stage.is_sink() || !skipped.contains(stage.node_id);
}

}  // namespace sorbel
