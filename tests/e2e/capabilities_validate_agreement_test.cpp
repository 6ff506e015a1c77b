// `capabilities` and `validate` give one answer about what this build runs: every component of
// the catalog, one pipeline each, through both commands of the real runner.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// The texts with which a compile or `validate` says that a component does not run here.
bool says_not_runnable(const std::string& error) {
  for (const char* marker : {"is not available in this build yet", "it's a preview component", "is not yet implemented"})
    if (error.find(marker) != std::string::npos) return true;
  return false;
}

TEST(CapabilitiesAndValidate, AgreeOnEveryComponent) {
  TempDir ws;
  auto caps = run_runner({"capabilities", "--json"}, ws.path());
  ASSERT_EQ(caps.code, 0) << caps.err;
  const auto report = nlohmann::json::parse(caps.out);
  const auto& components = report["components"];
  ASSERT_EQ(components.size(), 417u);

  // One single-node pipeline per component, in a file named by its position.
  std::map<std::string, std::string> availability;  // file -> capabilities' word
  std::map<std::string, std::string> component_of;  // file -> component id
  std::size_t n = 0;
  for (const auto& c : components) {
    const std::string id = c["component"].get<std::string>();
    char name[32];
    std::snprintf(name, sizeof name, "p%03zu.json", n++);
    nlohmann::json doc = {
        {"nodes",
         {{{"id", "n1"},
           {"type", c["kind"]},
           {"position", {{"x", 0}, {"y", 0}}},
           {"data", {{"label", "Node"}, {"componentId", id}, {"properties", nlohmann::json::object()}}}}}},
        {"edges", nlohmann::json::array()}};
    write_text(ws.path() / "pipelines" / name, doc.dump());
    availability[std::string("pipelines/") + name] = c["availability"].get<std::string>();
    component_of[std::string("pipelines/") + name] = id;
  }

  auto checked = run_runner({"validate", "--json"}, ws.path());
  ASSERT_TRUE(checked.out.ends_with("}\n")) << checked.err;
  const auto results = nlohmann::json::parse(checked.out)["results"];
  ASSERT_EQ(results.size(), components.size());
  // A component that does not run here (not in this build, else planned), to find in the table.
  std::string example, example_word;
  std::string disagreements;
  for (const auto& r : results) {
    const std::string file = r["pipeline"].get<std::string>();
    const std::string error = r.contains("error") ? r["error"].get<std::string>() : "";
    const std::string& word = availability.at(file);
    const bool refused = says_not_runnable(error);
    if ((word == "not-in-build" && example_word != word) || (word == "planned" && example.empty())) {
      example = component_of.at(file);
      example_word = word;
    }
    if (word == "not-in-build") {
      if (error.find("is not available in this build yet") == std::string::npos)
        disagreements += component_of.at(file) + ": capabilities says not-in-build, validate says: " + error + "\n";
    } else if (word == "needs-extension") {
      // Compiled, but its extension cannot be loaded here: validate says so of the node, unless
      // the node, without properties, needs none yet (which extensions a node loads follows
      // from its properties) and fails its compile for what it lacks.
      bool said = !error.empty();
      if (r.contains("properties"))
        for (const auto& f : r["properties"]) said = said || f.value("code", "") == "extension_unavailable";
      if (refused || !said)
        disagreements += component_of.at(file) + ": capabilities says needs-extension, validate says: " + r.dump() + "\n";
    } else if (word == "needs-program") {
      // Compiled and validated; only this machine lacks the program or driver it runs through.
      if (refused)
        disagreements += component_of.at(file) + ": capabilities says needs-program, validate says: " + error + "\n";
    } else if ((word == "available") == refused) {
      disagreements += component_of.at(file) + ": capabilities says " + word + ", validate says: " + error + "\n";
    }
  }
  EXPECT_EQ(disagreements, "");
  // The table shows the word of a component that does not run here.
  ASSERT_FALSE(example.empty());
  auto table = run_runner({"capabilities"}, ws.path());
  const std::size_t row = table.out.find("\n" + example + " ");
  ASSERT_NE(row, std::string::npos) << table.out;
  const std::string line = table.out.substr(row + 1, table.out.find('\n', row + 1) - row - 1);
  EXPECT_NE(line.find(" " + example_word + " "), std::string::npos) << line;
}

TEST(CapabilitiesAndValidate, ExtensionsAComponentNeedsAreListed) {
  TempDir ws;
  auto caps = run_runner({"capabilities", "--json", "--kind", "source"}, ws.path());
  ASSERT_EQ(caps.code, 0) << caps.err;
  std::map<std::string, nlohmann::json> by_id;
  const auto report = nlohmann::json::parse(caps.out);
  for (const auto& c : report["components"]) by_id[c["component"].get<std::string>()] = c["extensions"];
  struct Need { const char* component; const char* extension; };
  for (const Need& need : {Need{"src.postgres", "postgres"}, Need{"src.mysql", "mysql"},
                           Need{"src.http", "httpfs"}}) {
    SCOPED_TRACE(need.component);
    ASSERT_TRUE(by_id.contains(need.component));
    EXPECT_NE(by_id[need.component].dump().find(need.extension), std::string::npos) << by_id[need.component].dump();
  }
}

// A list setting given as one comma-separated text passes `validate`, and the run reads it as the
// same list (a grouping by "country, alpha2" once ran as no grouping at all, reported ok).
TEST(ValidateAndRun, ReadAListGivenAsATextAlike) {
  TempDir ws;
  write_text(ws.path() / "in.csv", "country,alpha2,n\nFrance,FR,1\nFrance,FR,2\nGermany,DE,3\nSpain,ES,4\n");
  auto pipeline = [](const std::string& component, const std::string& props) {
    return nlohmann::json::parse(R"({"nodes": [
      {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
       "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
      {"id": "mid", "type": "transform", "position": {"x": 1, "y": 0},
       "data": {"label": "Step", "componentId": ")" + component + R"(", "properties": )" + props + R"(}},
      {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
       "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
      "edges": [{"id": "e1", "source": "src", "target": "mid"}, {"id": "e2", "source": "mid", "target": "out"}]})")
        .dump();
  };
  struct Case {
    std::string component, props, header;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"xf.groupby", R"({"groupBy": "country, alpha2"})", "country,alpha2", 3},
      {"xf.rollup", R"({"groupBy": "country, alpha2"})", "country,alpha2", 7},
      {"xf.project", R"({"columns": "alpha2, n"})", "alpha2,n", 4},
      {"xf.dropcol", R"({"drop": "alpha2"})", "country,n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    write_text(ws.path() / "pipelines" / "p.json", pipeline(c.component, c.props));
    auto checked = run_runner({"validate", "pipelines/p.json"}, ws.path());
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    auto ran = run_runner({"--pipeline", "pipelines/p.json"}, ws.path());
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    const std::vector<std::string> lines = lines_of(read_text(ws.path() / "out.csv"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.header);
    EXPECT_EQ(lines.size(), c.rows + 1) << read_text(ws.path() / "out.csv");
  }
}

}  // namespace
}  // namespace sorbel::e2e
