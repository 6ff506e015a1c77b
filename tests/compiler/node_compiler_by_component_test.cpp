// The stage compile_node_stage builds for every component id, against a golden file: which path
// compiles the node (sink, control step, SQL, or "not in this build") and what it produces,
// reject relation included, for a few fixed inputs and property sets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/support/component_golden.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

PipelineNode compiled_node(const std::string& component, Json props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = component;
  n.data.properties = JsonValue(std::move(props));
  return n;
}

TEST(NodeCompilerByComponent, EveryIdMatchesTheGoldenText) {
  // The text is that of a machine where DuckDB has none of its loadable extensions.
  const testing_util::NoExtensionsDuckdb duckdb("compiler-golden");
  // Settings most families read: a file, a predicate, join keys, a connection and table, an
  // upsert, the cache and publish options and a retry.
  const Json kFull{{"path", "/tmp/in.csv"},
                   {"predicate", "x > 1"},
                   {"columns", {"a"}},
                   {"column", "a"},
                   {"host", "h"},
                   {"database", "db"},
                   {"tableName", "t"},
                   {"mode", "upsert"},
                   {"conflictColumns", {"a"}},
                   {"leftKey", "a"},
                   {"rightKey", "a"},
                   {"leftGeomColumn", "g"},
                   {"rightGeomColumn", "g"},
                   {"cacheOutput", true},
                   {"publishGroup", "g1"},
                   {"retryAttempts", 2},
                   {"pipelineRef", "child.json"},
                   {"message", "m"}};
  struct Scenario {
    Json props;
    NodeInputs inputs;
    std::map<std::string, std::uint64_t> counts;
  };
  const NodeInputs kWired{{"main", {"up"}}, {"lookup", {"lk"}}};
  const Scenario kScenarios[] = {
      {Json::object(), kWired, {{"n1", 1}, {"n1__reject", 1}}},
      {kFull, kWired, {{"n1", 2}, {"n1__reject", 1}}},
      {Json::object(), NodeInputs{}, {}}};
  const std::set<std::string> kRejectFeeders;
  const std::vector<std::string> kUpstreamColumns{"a", "b"};
  std::string text;
  for (const std::string& id : testing_util::every_component_id()) {
    Json line = Json::array({id});
    for (const Scenario& scenario : kScenarios) {
      auto stage = compile_node_stage(compiled_node(id, scenario.props), id, scenario.inputs,
                                      scenario.counts, kRejectFeeders, kUpstreamColumns);
      line.push_back(stage ? testing_util::plan_stage_json(*stage)
                           : testing_util::engine_error_json(stage.error()));
    }
    text += line.dump() + "\n";
  }
  testing_util::expect_golden_text("compiler/golden/node_compiler_by_component.txt", text);
}

}  // namespace
}  // namespace sorbel
