// What compile_control_step does with every component id, against a golden file: whether it
// claims the id, and the stage or error it produces with and without a main input and settings.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/plan/compilers/control_compilers.h"
#include "tests/support/component_golden.h"

namespace sorbel {
namespace {

PipelineNode control_node(Json props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.properties = JsonValue(std::move(props));
  return n;
}

TEST(ControlByComponent, EveryIdMatchesTheGoldenText) {
  // Settings every control step reads, so that each compiles; returnsRows stays off because its
  // file name carries the process id.
  const Json kFull{{"branches", Json::array({Json{{"value", "x > 1"}}, Json{{"value", "y = 2"}}})},
                   {"duration", 2},
                   {"unit", "minutes"},
                   {"rate", 4},
                   {"storage", "/tmp/ck.parquet"},
                   {"destination", "/tmp/out.json"},
                   {"format", "csv"},
                   {"mode", "append"},
                   {"name", "v"},
                   {"value", "1 + 1"},
                   {"message", "hello"},
                   {"op", "move"},
                   {"source", "/tmp/in.csv"},
                   {"pipelineRef", "child.json"},
                   {"contextVariables", Json{{"a", "1"}}},
                   {"passesRows", true},
                   {"count", 3},
                   {"itemKey", "k"},
                   {"dispatch", "queue"},
                   {"concurrency", 2},
                   {"maxAttempts", 3},
                   {"fallbackPipelineRef", "fallback.json"}};
  struct Scenario {
    Json props;
    NodeInputs inputs;
  };
  const Scenario kScenarios[] = {{kFull, NodeInputs{{"main", {"up"}}}},
                                 {Json::object(), NodeInputs{{"main", {"up"}}}},
                                 {Json::object(), NodeInputs{}},
                                 {kFull, NodeInputs{}}};
  const std::map<std::string, std::uint64_t> kCounts{{"n1__case_1", 1}};
  std::string text;
  for (const std::string& id : testing_util::every_component_id()) {
    Json line = Json::array({id, is_compiled_control_step(id)});
    for (const Scenario& scenario : kScenarios) {
      PlanStage stage;
      stage.sql = "untouched";
      auto handled = compile_control_step(control_node(scenario.props), id, scenario.inputs, kCounts, stage);
      if (!handled) {
        line.push_back(testing_util::engine_error_json(handled.error()));
        line.push_back(stage.sql == "untouched");
      } else if (!*handled) {
        line.push_back(false);
        line.push_back(stage.sql == "untouched");
      } else {
        line.push_back(testing_util::plan_stage_json(stage));
      }
    }
    text += line.dump() + "\n";
  }
  testing_util::expect_golden_text("control/golden/control_by_component.txt", text);
}

}  // namespace
}  // namespace sorbel
