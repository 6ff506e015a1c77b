#include "engine/builders/node_inputs.h"

#include <fmt/format.h>

#include "engine/base/sql/text.h"

namespace sorbel {

std::string port_relation_name(std::string_view relation, const std::optional<std::string>& port) {
  if (!port) return std::string(relation);
  std::string_view p = port->empty() ? std::string_view("main") : std::string_view(*port);
  // A filtering component's dropped rows travel in the same relation as rejected rows.
  if (p == "reject" || p == "filter") return fmt::format("{}__reject", relation);
  if (p.starts_with("case_") || p == "default") return fmt::format("{}__{}", relation, p);
  return std::string(relation);
}

std::optional<std::string> main_input_relation(const NodeInputs& inputs) {
  auto it = inputs.find("main");
  if (it == inputs.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> main_input_relations(const NodeInputs& inputs) {
  std::vector<std::string> out;
  for (const auto& [port, relations] : inputs)  // std::map: ascending byte order of the names
    if (port == "main" || port.starts_with("main_"))
      out.insert(out.end(), relations.begin(), relations.end());
  return out;
}

std::string missing_main_input_error(const PipelineNode& node) {
  return fmt::format("{} ({}) is missing its '{}' input", node.data.label, node.id, "main");
}

std::string alias_view_sql(std::string_view name, std::string_view relation) {
  return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {}", quote_ident(name),
                     quote_ident(relation));
}

std::string status_view_sql(std::string_view name, std::string_view status) {
  return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT '{}' AS status WHERE 1=0",
                     quote_ident(name), escape_sql_literal(status));
}

}  // namespace sorbel
