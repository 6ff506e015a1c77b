#pragma once
// Small pipeline pieces and file helpers for tests that build documents in code and run them
// through the real `duckdb` program.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel::testing_util {

// The `duckdb` program built beside the test programs.
inline const std::filesystem::path kDuckdb = std::filesystem::path(SORBEL_BIN_DIR) / "duckdb";

// The whole file as bytes; empty when it cannot be read (the comparison after it then fails).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A node labelled "Label <id>", so that messages naming the node are easy to predict. No
// component leaves the node without one, as a document being edited may have it.
inline PipelineNode make_node(std::string id, std::optional<std::string> component,
                              Json props = Json::object()) {
  PipelineNode n;
  n.id = id;
  n.data.label = "Label " + id;
  n.data.componentId = std::move(component);
  n.data.properties = JsonValue(std::move(props));
  return n;
}

// An edge with only its ends set, as a hand-written document often has it.
inline PipelineEdge make_edge(std::string source, std::string target) {
  PipelineEdge e;
  e.id = source + "-" + target;
  e.source = std::move(source);
  e.target = std::move(target);
  return e;
}

// An edge between the "main" handles, carrying a "main" connection, as the editor saves it.
inline PipelineEdge make_main_edge(std::string source, std::string target) {
  PipelineEdge e = make_edge(std::move(source), std::move(target));
  e.sourceHandle = "main";
  e.targetHandle = "main";
  e.data = EdgeData{"main", std::nullopt, std::nullopt};
  return e;
}

}  // namespace sorbel::testing_util
