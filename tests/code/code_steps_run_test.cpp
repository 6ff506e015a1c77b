// The shell step and the git source through the real runner: a pipeline whose node runs the
// program and whose sink writes what it landed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/git_repo.h"

namespace sorbel::e2e {
namespace {

std::string one_source_pipeline(const std::string& component, const std::string& props_json,
                                 const std::string& out_path) {
  return R"({"nodes":[
    {"id":"step","type":"source","position":{"x":0,"y":0},"data":{"label":"Step",
     "componentId":")" + component + R"(","properties":)" + props_json + R"(}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":")" + out_path + R"("}}}],
    "edges":[{"id":"e1","source":"step","target":"out"}]})";
}

TEST(CodeStepsRun, ShellStepLandsItsRowForTheSink) {
  TempDir dir;
  write_text(dir.path() / "p.json",
             one_source_pipeline("code.shell", R"({"code":"echo hello; exit 4","timeoutMs":5000})", "out.csv"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string csv = read_text(dir.path() / "out.csv");
  EXPECT_TRUE(csv.starts_with("stdout,stderr,exit_code,duration_ms\n")) << csv;
  EXPECT_NE(csv.find("\"hello\n\",\"\",4,"), std::string::npos) << csv;
}

TEST(CodeStepsRun, ShellStepWithoutCommandIsRefusedBeforeTheRun) {
  TempDir dir;
  write_text(dir.path() / "p.json",
             one_source_pipeline("code.shell", R"({"code":"","command":"echo no"})", "out.csv"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("Step (code.shell / step): code.shell needs code, which is required and empty here"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

TEST(CodeStepsRun, GitSourceListsTheFilesOfALocalClone) {
  TempDir dir;
  testing_support::GitRepo repo;
  repo.write("one.txt", "1\n");
  repo.write("docs/two.md", "22\n");
  repo.commit("files");
  write_text(dir.path() / "p.json",
             one_source_pipeline("src.git", R"({"repo":")" + repo.path().string() + R"(","mode":"files"})",
                                 "out.csv"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string csv = read_text(dir.path() / "out.csv");
  EXPECT_TRUE(csv.starts_with("mode,type,hash,size,path\n")) << csv;
  EXPECT_NE(csv.find(",3,docs/two.md\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",2,one.txt\n"), std::string::npos) << csv;
}


// An installed component between a CSV source and a CSV sink, through the real runner: its
// output table feeds the sink and its progress line reaches the runner's standard error.
TEST(CodeStepsRun, ExternalComponentTransformsTheRowsBetweenSourceAndSink) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,ann\n2,bob\n");
  write_text(dir.path() / "components" / "upper" / "main.py", R"(import json, os, subprocess, sys
req = json.load(sys.stdin)
print(json.dumps({"type": "progress", "fraction": 0.25, "message": "working"}), flush=True)
sql = "COPY (SELECT id, upper(name) AS name FROM read_parquet('%s')) TO '%s' (FORMAT PARQUET);" % (req["inputs"]["main"], req["output"])
subprocess.run([os.environ["SORBEL_TEST_DUCKDB"], "-c", sql], check=True)
open(os.path.join(req["artifactDir"], "notes.txt"), "w").write("two rows")
print(json.dumps({"ok": True, "artifacts": [{"uri": "notes.txt", "mediaType": "text/plain", "role": "notes"}]}))
)");
  write_text(dir.path() / "components" / "upper" / "sorbel-component.json",
             R"({"id":"ext.upper","version":"1.0","outputs":[{"name":"main"}],
                 "runtime":{"command":["/usr/bin/python3","main.py"]}})");
  write_text(dir.path() / "p.json", R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"Src","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"up","type":"transform","position":{"x":1,"y":0},"data":{"label":"Up","componentId":"ext.upper",
     "properties":{}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"up"},{"id":"e2","source":"up","target":"out"}]})");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(),
                      {{"SORBEL_WORKSPACE", dir.path().string()}, {"SORBEL_TEST_DUCKDB", duckdb_bin().string()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,name\n1,ANN\n2,BOB\n");
  EXPECT_NE(r.err.find("  up ext.upper: 25%, working\n"), std::string::npos) << r.err;

  // The run's receipt names the component and the artifact it produced, with its real hash.
  const std::string run_id = printed_run_id(r.out);
  ASSERT_FALSE(run_id.empty()) << r.out;
  const fs::path notes = dir.path() / "artifacts" / run_id / "up" / "notes.txt";
  EXPECT_EQ(read_text(notes), "two rows");
  auto receipt = nlohmann::json::parse(read_text(dir.path() / "runs" / "receipts" / (run_id + ".json")));
  ASSERT_EQ(receipt["artifacts"].size(), 1u) << receipt.dump();
  EXPECT_EQ(receipt["artifacts"][0]["nodeId"], "up");
  EXPECT_EQ(receipt["artifacts"][0]["uri"], notes.string());
  EXPECT_EQ(receipt["artifacts"][0]["bytes"], 8);
  EXPECT_EQ(receipt["artifacts"][0]["role"], "notes");
  EXPECT_EQ(receipt["artifacts"][0]["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(receipt["components"][0]["id"], "ext.upper") << receipt.dump();
}

}  // namespace
}  // namespace sorbel::e2e
