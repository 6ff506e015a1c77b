// Every component of the catalog: an edge into each of its input ports is taken, and an edge into
// a port it does not have is refused before any stage compiles, naming the edge, the node, the
// port and the ports the component has. The rows of such an edge were read by no builder and
// vanished from the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/doc/catalog.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/plan_builder.h"

namespace sorbel {
namespace {

PipelineDoc ports_walk_doc(const std::string& component, const std::optional<std::string>& port) {
  PipelineDoc doc;
  PipelineNode up;
  up.id = "up";
  up.data.label = "up";
  up.data.componentId = "src.csv";
  up.data.properties = JsonValue(Json{{"path", "in.csv"}});
  up.data.schema = std::vector<Column>{Column{"a", ColumnType::Int64}};
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = component;
  doc.nodes = {up, n};
  PipelineEdge e;
  e.id = "e1";
  e.source = "up";
  e.target = "n1";
  e.sourceHandle = "main";
  e.targetHandle = port;
  doc.edges = {e};
  return doc;
}

// The refusal analyze_plan_graph gives the edge, or empty when it takes it (it may still refuse
// the node for another reason, which is not this test's).
std::string port_refusal(const std::string& component, const std::optional<std::string>& port) {
  auto graph = analyze_plan_graph(ports_walk_doc(component, port));
  if (graph) return {};
  const std::string message = graph.error().message();
  return message.find("goes into the input port") == std::string::npos ? std::string() : message;
}

TEST(EdgePortsCatalog, EveryPortOfEveryComponentIsTakenAndAMadeUpOneRefused) {
  std::size_t walked = 0;
  for (const CatalogComponentText& listed : catalog_components()) {
    const std::string component(listed.id);
    SCOPED_TRACE(component);
    auto ports = catalog_input_ports(component);
    ASSERT_TRUE(ports.has_value());
    std::vector<std::string> quoted;
    for (const CatalogInputPort& port : *ports) {
      EXPECT_EQ(port_refusal(component, port.id), "") << port.id;
      quoted.push_back("\"" + port.id + "\"");
    }
    // An edge into "main", named or not, is never refused for its port: a builder reads it where
    // it reads any input, and a source that takes upstream rows (src.xml's documents) lists none.
    EXPECT_EQ(port_refusal(component, std::nullopt), "");
    EXPECT_EQ(port_refusal(component, "main"), "");

    std::string has = quoted.empty() ? component + " takes no input" : component + " takes the input ports ";
    for (std::size_t i = 0; i < quoted.size(); ++i) has += (i ? ", " : "") + quoted[i];
    EXPECT_EQ(port_refusal(component, "sideways"),
              "edge 'e1' from 'up' goes into the input port \"sideways\" of " +
                  node_display_name("L", component, "n1") + ", which " + component +
                  " does not have, so its rows would not be read; " + has + " (an edge's targetHandle)");
    ++walked;
  }
  EXPECT_GT(walked, 300u);
}

// The import's old wiring of a union's second input, and a lookup or a numbered main input into a
// component with a single input: refused, where the run once read only the first input.
TEST(EdgePortsCatalog, PortsAreJudgedAsTheBuildersReadThem) {
  for (const char* component : {"xf.unionall", "xf.union", "xf.intersect", "xf.except", "xf.filter"}) {
    SCOPED_TRACE(component);
    EXPECT_NE(port_refusal(component, "lookup"), "");
  }
  EXPECT_NE(port_refusal("xf.filter", "main_1"), "");
  // The builders read a lookup by its prefix and a set operation's numbered main inputs all.
  EXPECT_EQ(port_refusal("xf.join", "lookup_1"), "");
  EXPECT_EQ(port_refusal("xf.map", "lookup"), "");
  EXPECT_EQ(port_refusal("xf.unionall", "main_4"), "");
  // A SQL step reads a further upstream by its name.
  EXPECT_EQ(port_refusal("code.sql", "lookup"), "");
  // A component the catalog does not list (an installed one) is judged by its own code.
  EXPECT_EQ(port_refusal("ext.vendor.thing", "anything"), "");
}

}  // namespace
}  // namespace sorbel
