// The column facts of every component id against a golden file: the output column set worked
// out from the main input, every column name a component reads (in checking order), the
// personal-data contract through a node, and the input-port check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/plan/plan_columns.h"
#include "tests/support/component_golden.h"

namespace sorbel {
namespace {

PipelineNode column_node(std::string id, std::string component, std::optional<Json> props,
                         std::vector<std::string> schema = {}) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.label = "L";
  n.data.componentId = std::move(component);
  if (props) n.data.properties = JsonValue(std::move(*props));
  if (!schema.empty()) {
    std::vector<Column> columns;
    for (auto& name : schema) columns.push_back(Column{.name = std::move(name)});
    n.data.schema = std::move(columns);
  }
  return n;
}

Json set_json(const std::optional<ColumnSet>& set) {
  if (!set) return nullptr;
  return Json(std::vector<std::string>(set->begin(), set->end()));
}

// The output set of `component` behind a node declaring a, c_columns1, c_from and c_keep, or
// behind a node with an unknown set.
Json output_set(const std::string& component, const std::optional<Json>& props, bool known_input) {
  PipelineNode up = known_input ? column_node("up", "src.csv", Json::object(), {"a", "c_columns1", "c_from", "c_keep"})
                                : column_node("up", "xf.unknown", Json::object());
  PipelineNode n = column_node("n", component, props);
  PlanNodeIndex index{{"up", &up}, {"n", &n}};
  std::map<std::string, NodeInputs> inputs{{"n", NodeInputs{{"main", {"up"}}}}};
  ColumnSets sets = infer_column_sets({"up", "n"}, index, inputs);
  return set_json(sets["n"]);
}

// Every name the component checks, found by adding each reported missing name to an upstream
// set that starts empty, then the first error text.
Json referenced_names(const std::string& component, const Json& props) {
  PipelineNode n = column_node("n", component, props);
  NodeInputs inputs{{"main", {"up"}}};
  ColumnSets sets{{"up", ColumnSet{}}};
  Json names = Json::array();
  Json first_error = nullptr;
  for (int round = 0; round < 64; ++round) {
    auto checked = check_column_references(n, inputs, sets);
    if (checked) break;
    const std::string& message = checked.error().message();
    if (first_error.is_null()) first_error = message;
    std::size_t open = message.find("column '");
    std::size_t close = open == std::string::npos ? open : message.find('\'', open + 8);
    if (close == std::string::npos) {
      names.push_back(Json{{"unparsed", message}});
      break;
    }
    std::string name = message.substr(open + 8, close - open - 8);
    names.push_back(name);
    sets["up"]->insert(name);
  }
  return Json{{"names", std::move(names)}, {"first_error", std::move(first_error)}};
}

Json contract_result(const std::string& component) {
  PipelineNode up = column_node("up", "xf.filter", Json{{"contracts", Json{{"pii", {"p", "q"}}}}}, {"p", "q", "r"});
  PipelineNode n = column_node(
      "n", component,
      Json{{"renames", Json::array({Json{{"from", "p"}, {"to", "p2"}}})},
           {"masks", Json::array({Json{{"column", "q"}}})},
           {"contracts", Json{{"requireColumns", {"r"}}}}});
  PlanNodeIndex index{{"up", &up}, {"n", &n}};
  std::map<std::string, NodeInputs> inputs{{"n", NodeInputs{{"main", {"up"}}}}};
  ColumnSets sets = infer_column_sets({"up", "n"}, index, inputs);
  PipelineEdge edge;
  edge.id = "e";
  edge.source = "up";
  edge.target = "n";
  auto checked = check_contracts({"up", "n"}, index, {&edge}, sets);
  return checked ? Json("ok") : testing_util::engine_error_json(checked.error());
}

Json ports_result(const std::string& component, const NodeInputs& inputs) {
  auto checked = check_input_ports(column_node("n", component, Json::object()), inputs);
  return checked ? Json("ok") : testing_util::engine_error_json(checked.error());
}

TEST(PlanColumnsByComponent, EveryIdMatchesTheGoldenText) {
  // Distinct names per key, so that the names read show which keys a component reads.
  const Json kFirst{{"column", "c_column"},
                    {"casts", Json::array({Json{{"column", "c_casts"}}})},
                    {"columns", {"c_columns1", "c_columns2"}},
                    {"keep", {"c_keep"}},
                    {"orderBy", "c_order DESC, c_order2 nulls last"},
                    {"sortColumn", "c_sortcol"},
                    {"renames", Json::array({Json{{"from", "c_from"}, {"to", "c_to"}}})},
                    {"groupBy", {"c_group"}},
                    {"aggregateColumns", Json::array({Json{{"column", "c_agg"}}})},
                    {"pivotColumn", "c_pivot"},
                    {"valueColumn", "c_value"},
                    {"valuesColumn", "c_values"},
                    {"naturalKey", {"c_nk"}},
                    {"compareColumns", {"c_cmp"}},
                    {"partitionBy", {"c_part"}},
                    {"leftKey", "c_lk1,c_lk2"}};
  // The other shapes: element objects under "columns", an orderBy list, a key/value mapping.
  const Json kSecond{{"columns", Json::array({Json{{"column", "d_col"}}})},
                     {"orderBy", Json::array({Json{{"column", "d_ob"}}, "d_ob2 ASC"})},
                     {"mapping", Json::array({Json{{"key", "c_from"}, {"value", "d_v"}}})},
                     {"keep", {"c_keep", "d_keep"}}};
  std::string text;
  for (const std::string& id : testing_util::every_component_id()) {
    Json line = Json::array({id});
    line.push_back(output_set(id, kFirst, true));
    line.push_back(output_set(id, kSecond, true));
    line.push_back(output_set(id, std::nullopt, true));
    line.push_back(output_set(id, kFirst, false));
    line.push_back(referenced_names(id, kFirst));
    line.push_back(referenced_names(id, kSecond));
    line.push_back(contract_result(id));
    line.push_back(ports_result(id, NodeInputs{{"main", {"a", "b"}}}));
    line.push_back(ports_result(id, NodeInputs{{"main", {"a"}}, {"lookup", {"x"}}, {"lookup2", {"y"}}}));
    text += line.dump() + "\n";
  }
  testing_util::expect_golden_text("plan/golden/plan_columns_by_component.txt", text);
}

}  // namespace
}  // namespace sorbel
