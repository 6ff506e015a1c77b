// `components schema|external|conform` as a user runs them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Runs the schema, external and usage forms through the real runner and checks both their text and
// JSON output. Schema tests need no setup, because they describe components the runner already
// knows, while the external test writes manifests into its temporary workspace between calls and
// so depends on its order. Text is compared exactly where the layout matters, and JSON is searched
// or parsed for chosen keys.
TEST(ComponentsCommand, SchemaListsAcceptedPropertyKeys) {
  TempDir ws;
  auto r = run_runner({"components", "schema", "--json"}, ws.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"schemaVersion\": 1,\n  \"componentCount\": "))
      << r.out.substr(0, 200);
  EXPECT_TRUE(r.out.ends_with("\n  \"extensionPrefix\": \"x-\"\n}\n"));
  const auto sort = r.out.find("\"xf.sort\": {");
  ASSERT_NE(sort, std::string::npos);
  // Cutting the block at its first closing brace keeps a key of another component from matching.
  // The three names must therefore appear before any nested object closes.
  const std::string sort_block = r.out.substr(sort, r.out.find('}', sort) - sort);
  for (const char* key : {"\"direction\"", "\"nullsLast\"", "\"sortColumn\""})
    EXPECT_NE(sort_block.find(key), std::string::npos) << key;
  const auto csv = r.out.find("\"snk.csv\": {");
  ASSERT_NE(csv, std::string::npos);
  EXPECT_NE(r.out.substr(csv, r.out.find('}', csv) - csv).find("\"hasHeader\""), std::string::npos);
}

TEST(ComponentsCommand, SchemaGivesEachPropertyAndCountsAsCapabilities) {
  TempDir ws;
  // One component, as text: kind, values and default of each property.
  auto join = run_runner({"components", "schema", "xf.join"}, ws.path());
  ASSERT_EQ(join.code, 0) << join.err;
  EXPECT_TRUE(join.out.starts_with("xf.join (transform)\n")) << join.out;
  EXPECT_NE(join.out.find("  joinType  select  `inner`"), std::string::npos) << join.out;
  EXPECT_EQ(join.out.find("xf.filter"), std::string::npos);
  // A text listing holds no brace at all, so one brace would mean JSON leaked into it.
  EXPECT_EQ(join.out.find('{'), std::string::npos) << "text unless --json";

  auto one = run_runner({"components", "schema", "snk.csv", "--json"}, ws.path());
  ASSERT_EQ(one.code, 0) << one.err;
  const Json doc = Json::parse(one.out);
  EXPECT_EQ(doc["componentCount"], 1);
  const Json& mode = doc["components"]["snk.csv"]["fields"]["mode"];
  EXPECT_EQ(mode["kind"], "select") << mode.dump();
  // A select without choices would be useless to a caller, so the list must hold at least one
  // value.
  EXPECT_TRUE(mode["values"].is_array() && !mode["values"].empty()) << mode.dump();

  auto all = run_runner({"components", "schema", "--json"}, ws.path());
  auto caps = run_runner({"capabilities", "--json"}, ws.path());
  ASSERT_EQ(caps.code, 0) << caps.err;
  // The two commands are compared with each other rather than with a fixed number, so adding a
  // component does not break this test.
  EXPECT_EQ(Json::parse(all.out)["componentCount"], Json::parse(caps.out)["count"]);

  auto typo = run_runner({"components", "schema", "xf.jion"}, ws.path());
  EXPECT_EQ(typo.code, 2);
  EXPECT_EQ(typo.err, "sorbel-runner components: no component xf.jion. Did you mean xf.join?\n");
}

TEST(ComponentsCommand, ExternalListsManifestsAndProblems) {
  TempDir ws;
  auto none = run_runner({"components", "external"}, ws.path());
  // Having nothing installed is a normal result, not a problem, so the exit code is 0.
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no external components installed in .\n");
  // A trailing --workspace without a value still gives the empty array here.
  auto none_json = run_runner({"components", "external", "--json", "--workspace"}, ws.path());
  EXPECT_EQ(none_json.out, "[]\n");

  write_text(
      ws.path() / "components/tool/sorbel-component.json",
      R"({"id":"ext.tool","version":"1.2","label":"A Tool","runtime":{"command":["run"],"lock":"tool.lock"}})");
  write_text(ws.path() / "components/tool/tool.lock", "pinned\n");
  // A lone brace is incomplete JSON. It makes the exit code 1 and puts a problem on standard
  // error, yet ext.tool is still listed on standard output.
  write_text(ws.path() / "components/zbroken/sorbel-component.json", "{");
  auto listed = run_runner({"components", "external", "--workspace", ws.path().string()}, "/");
  EXPECT_EQ(listed.code, 1);
  const auto lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  EXPECT_EQ(lines[0], "  ext.tool               1.2        A Tool");
  EXPECT_TRUE(lines[1].starts_with(std::string(25, ' ') + "manifest "));
  // 25 spaces of indent, 9 characters of "manifest " and 16 more make 50. "lock" is padded to the
  // same 9, so both values start in one column.
  EXPECT_EQ(lines[1].size(), 25 + 9 + 16u);
  EXPECT_TRUE(lines[2].starts_with(std::string(25, ' ') + "lock     "));
  EXPECT_TRUE(listed.err.starts_with(
      "  problem: " + (ws.path() / "components/zbroken/sorbel-component.json").string()))
      << listed.err;

  auto json = run_runner({"components", "external", "--json"}, ws.path());
  EXPECT_EQ(json.code, 1);
  EXPECT_NE(json.out.find("\"id\": \"ext.tool\""), std::string::npos);
  EXPECT_NE(json.out.find("\"lockHash\": \""), std::string::npos);
}

TEST(ComponentsCommand, UsageAndConform) {
  TempDir ws;
  const std::string usage =
      "usage: sorbel-runner components schema [<component-id>] [--json]\n"
      "       sorbel-runner components external [--workspace DIR] [--json]\n"
      "       sorbel-runner components conform <component-id> [--workspace DIR] [--json]\n";
  // The first element spells out its type so that the compiler can deduce the element type of the
  // whole list; nested braces alone give it none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"components"}, {"components", "list"}, {"components", "--json"}}) {
    auto r = run_runner(args, ws.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usage);
  }
  auto help = run_runner({"components", "conform", "--help"}, ws.path());
  EXPECT_EQ(help.code, 0);
  // Help goes to standard output and lists all three forms, even when asked for after conform.
  EXPECT_EQ(help.out, usage);
}

}  // namespace
}  // namespace sorbel::e2e
