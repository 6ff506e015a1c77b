#pragma once
// Shared by the mapping tests: readable failure output for findings, and small builders of the
// legacy components and pipeline nodes the tests are about.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/import/job/model.h"

namespace sorbel {

// gtest prints a finding as its variant and fields instead of its bytes.
inline void PrintTo(const ImportIssue& issue, std::ostream* os) {
  *os << "issue " << issue.tag() << " {";
  std::visit(
      [os](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        *os << v.node;
        if constexpr (requires { v.component; }) *os << ", " << v.component;
        if constexpr (requires { v.detail; }) *os << ", " << v.detail;
        if constexpr (requires { v.what; }) *os << ", " << v.what << ", " << v.placeholder;
        if constexpr (requires { v.column; }) *os << ", " << v.column << ", " << v.expression;
        if constexpr (std::is_same_v<V, ImportIssue::JavaBody>) *os << ", " << (v.onlyPrints ? "prints" : "code");
        if constexpr (requires { v.names; })
          for (const auto& n : v.names) *os << ", " << n;
        if constexpr (requires { v.action; }) *os << ", " << v.action << ", " << v.mode;
        if constexpr (requires { v.statement; }) *os << ", " << v.statement;
        if constexpr (requires { v.text; }) *os << ", " << v.text;
      },
      issue.value);
  *os << "}";
}

namespace mapping_test {

// A component with its unique name and parameters (values as the job file writes them).
inline TalendComponent component(std::string name, std::string unique,
                                 std::vector<std::pair<std::string, std::string>> params = {}) {
  TalendComponent c;
  c.componentName = std::move(name);
  c.uniqueName = std::move(unique);
  for (auto& [k, v] : params) c.params.insert_or_assign(k, v);
  return c;
}

// A pipeline node of `component_id` with properties given as JSON text ("" for none).
inline PipelineNode node(std::string id, std::string component_id, const std::string& properties = "") {
  PipelineNode n;
  n.id = id;
  n.data.label = std::move(id);
  n.data.componentId = std::move(component_id);
  if (!properties.empty()) n.data.properties = JsonValue(Json::parse(properties));
  return n;
}

inline PipelineEdge edge(std::string id, std::string source, std::string target, std::string kind = "main",
                         std::string target_handle = "main") {
  PipelineEdge e;
  e.id = std::move(id);
  e.source = std::move(source);
  e.target = std::move(target);
  e.sourceHandle = "main";
  e.targetHandle = std::move(target_handle);
  e.data = EdgeData{std::move(kind), std::nullopt, std::nullopt};
  return e;
}

}  // namespace mapping_test
}  // namespace sorbel
