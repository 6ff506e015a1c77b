// The document stages through the real runner: pipelines that read YAML, TOML, PDF and HTML
// documents and write YAML and TOML files, run with `sorbel-runner --pipeline`.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json_value.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string quoted(const std::string& text) { return Json(text).dump(); }

// One source node feeding one sink node.
std::string two_node_pipeline(const std::string& src_component, const std::string& src_props,
                              const std::string& sink_component, const std::string& sink_props) {
  return R"({"nodes":[
    {"id":"docs","type":"source","position":{"x":0,"y":0},"data":{"label":"Docs",
     "componentId":")" + src_component + R"(","properties":)" + src_props + R"(}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" +
         sink_component + R"(","properties":)" + sink_props + R"(}}],
    "edges":[{"id":"e1","source":"docs","target":"out"}]})";
}

const std::map<std::string, std::optional<std::string>> kNoWorkspace{{"SORBEL_WORKSPACE", std::nullopt}};

TEST(DocumentsRun, YamlBecomesTomlAndTomlBecomesYaml) {
  TempDir dir;
  write_text(dir.path() / "in.yaml", "- {id: 1, name: a, tags: [x, y]}\n- {id: 2, name: 'true', tags: []}\n");
  write_text(dir.path() / "p1.json",
             two_node_pipeline("src.yaml", R"({"path":"in.yaml"})", "snk.toml", R"({"path":"out.toml"})"));
  auto first = run_runner({"--pipeline", "p1.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string toml = read_text(dir.path() / "out.toml");
  EXPECT_NE(toml.find("[[rows]]"), std::string::npos) << toml;
  EXPECT_NE(toml.find("name = 'true'"), std::string::npos) << toml;

  write_text(dir.path() / "p2.json",
             two_node_pipeline("src.toml", R"({"path":"out.toml"})", "snk.yaml", R"({"path":"back.yaml"})"));
  auto second = run_runner({"--pipeline", "p2.json"}, dir.path(), kNoWorkspace);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  // One row (a TOML document is one table) whose rows column holds both records.
  const std::string yaml = read_text(dir.path() / "back.yaml");
  EXPECT_NE(yaml.find("- rows:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("name: \"true\""), std::string::npos) << yaml;
}

TEST(DocumentsRun, APathlessYamlSourceIsRefusedWhenThePlanIsBuilt) {
  TempDir dir;
  write_text(dir.path() / "p.json", two_node_pipeline("src.yaml", R"({"path":""})", "snk.yaml", R"({"path":"o.yaml"})"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), kNoWorkspace);
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("src.yaml: path required"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "o.yaml"));
}

}  // namespace
}  // namespace sorbel::e2e
