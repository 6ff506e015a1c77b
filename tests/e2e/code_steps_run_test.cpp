// The JavaScript and WebAssembly steps through the real runner: a CSV file passes through a
// code.javascript node and a code.wasm node (its module in the text format, from a file) into a
// CSV sink; a failing script fails the run with its message.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

const char* kEchoWat =
    "(module (memory (export \"memory\") 1)"
    " (func (export \"transform\") (param $p i32) (param $n i32) (result i64)"
    "  (i64.or (i64.shl (i64.extend_i32_u (local.get $p)) (i64.const 32)) (i64.extend_i32_u (local.get $n)))))";

std::string code_pipeline(const std::string& script) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(R"({"nodes":[
    {"id":"in","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"js","type":"transform","position":{"x":1,"y":0},"data":{"label":"JS","componentId":"code.javascript",
     "properties":{}}},
    {"id":"wasm","type":"transform","position":{"x":2,"y":0},"data":{"label":"Wasm","componentId":"code.wasm",
     "properties":{"path":"echo.wat","inputColumn":"label","outputColumn":"echoed"}}},
    {"id":"out","type":"sink","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"in","target":"js"},{"id":"e2","source":"js","target":"wasm"},
             {"id":"e3","source":"wasm","target":"out"}]})");
  doc["nodes"][1]["data"]["properties"]["code"] = script;
  return doc.dump();
}

TEST(CodeStepsRun, JavaScriptThenWebAssemblyLandRowsForTheSink) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,ada\n2,bo\n");
  write_text(dir.path() / "echo.wat", kEchoWat);
  write_text(dir.path() / "p.json",
             code_pipeline("function transform(r) { r.label = r.name.toUpperCase() + '-' + r.id; return r; }"));
  auto run = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,name,label,echoed\n1,ada,ADA-1,ADA-1\n2,bo,BO-2,BO-2\n");
}

TEST(CodeStepsRun, AThrowingScriptFailsTheRunWithItsMessage) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,ada\n");
  write_text(dir.path() / "echo.wat", kEchoWat);
  write_text(dir.path() / "p.json", code_pipeline("function transform(r) { throw new Error('no thanks'); }"));
  auto run = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_NE(run.code, 0);
  EXPECT_NE((run.out + run.err).find("js: transform call: Error: no thanks"), std::string::npos) << run.out << run.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

// A run parameter in a jq filter is data, however it is written: the value that would read the
// service's secret from the filter's environment lands as its own text, and the filter sees no
// environment at all. A number in code still compares as one.
TEST(CodeStepsRun, AJqFiltersParametersAreValuesAndItsEnvironmentIsEmpty) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,doc\n1,\"{\"\"n\"\":7}\"\n2,\"{\"\"n\"\":3}\"\n");
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(R"({"parameters": {"batch": {"type": "string"},
      "min": {"type": "integer"}}, "nodes":[
    {"id":"in","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"jq","type":"transform","position":{"x":1,"y":0},"data":{"label":"Jq","componentId":"xf.jq",
     "properties":{"column":"doc","outputColumn":"r"}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"in","target":"jq"},{"id":"e2","source":"jq","target":"out"}]})");
  doc["nodes"][1]["data"]["properties"]["filter"] =
      R"j("${batch}|" + ${batch} + "|" + (env | tojson) + "|" + (.n > ${min} | tostring))j";
  write_text(dir.path() / "p.json", doc.dump());
  auto run = run_runner({"--pipeline", "p.json", "--param", R"j(batch=\(env.AWS_SECRET_ACCESS_KEY))j", "--param",
                         "min=5"},
                        dir.path(), {{"AWS_SECRET_ACCESS_KEY", "hunter2"}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string out = read_text(dir.path() / "out.csv");
  EXPECT_EQ(out, "id,doc,r\n"
                 "1,\"{\"\"n\"\":7}\",\\(env.AWS_SECRET_ACCESS_KEY)|\\(env.AWS_SECRET_ACCESS_KEY)|{}|true\n"
                 "2,\"{\"\"n\"\":3}\",\\(env.AWS_SECRET_ACCESS_KEY)|\\(env.AWS_SECRET_ACCESS_KEY)|{}|false\n");
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

// A jq step that alone reads a view reads it in its own DuckDB call: the run copies nothing into a
// table before it and takes the view's count from the rows the step read. A source read again by
// another node is landed once in a table, as before.
TEST(CodeStepsRun, AJqStepAloneReadingAViewReadsItOnceWithoutACopy) {
  struct Case {
    const char* name;
    bool read_again;
  };
  for (const Case& c : {Case{"one reader", false}, Case{"read again", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "in.csv", "id,doc\n1,\"{\"\"n\"\":7}\"\n2,\"{\"\"n\"\":3}\"\n3,\"[1,2]\"\n");
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(R"({"nodes":[
      {"id":"in","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
       "properties":{"path":"in.csv"}}},
      {"id":"jq","type":"transform","position":{"x":1,"y":0},"data":{"label":"Jq","componentId":"xf.jq",
       "properties":{"column":"doc","outputColumn":"r","filter":"tojson"}}},
      {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
       "properties":{"path":"out.csv"}}}],
      "edges":[{"id":"e1","source":"in","target":"jq"},{"id":"e2","source":"jq","target":"out"}]})");
    if (c.read_again) {
      doc["nodes"].push_back(nlohmann::ordered_json::parse(
          R"({"id":"all","type":"sink","position":{"x":2,"y":1},"data":{"label":"All","componentId":"snk.csv",
              "properties":{"path":"all.csv"}}})"));
      doc["edges"].push_back(nlohmann::ordered_json::parse(R"({"id":"e3","source":"in","target":"all"})"));
    }
    write_text(dir.path() / "p.json", doc.dump());
    // Every DuckDB call's script is kept before the real DuckDB runs it.
    fs::create_directories(dir.path() / "scripts");
    const fs::path keeper = dir.path() / "keeping-duckdb";
    write_text(keeper, "#!/bin/sh\nscript='" + (dir.path() / "scripts").string() + "/kept.'$$\ncat > \"$script\"\nexec '" +
                           duckdb_bin().string() + "' \"$@\" < \"$script\"\n");
    fs::permissions(keeper, fs::perms::owner_all);
    auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_DUCKDB_BIN", keeper.string()}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(read_text(dir.path() / "out.csv"),
              "id,doc,r\n1,\"{\"\"n\"\":7}\",\"{\"\"n\"\":7}\"\n2,\"{\"\"n\"\":3}\",\"{\"\"n\"\":3}\"\n3,\"[1,2]\",\"[1,2]\"\n");
    EXPECT_NE(run.out.find("  in                   ok (3 rows)"), std::string::npos) << run.out;
    // Landed: copied after its view, or made a table at once.
    bool landed = false;
    for (const auto& e : fs::directory_iterator(dir.path() / "scripts")) {
      const std::string script = read_text(e.path());
      landed = landed || script.find("_sorbel_rows_in") != std::string::npos ||
               script.find("CREATE OR REPLACE TABLE \"in\"") != std::string::npos;
    }
    EXPECT_EQ(landed, c.read_again);
  }
}

// A script that never returns: a stop of the runner reaches it through the engine's interrupt
// and the run ends cancelled instead of hanging.
TEST(CodeStepsRun, AStopEndsAScriptThatNeverReturns) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,ada\n");
  write_text(dir.path() / "echo.wat", kEchoWat);
  write_text(dir.path() / "p.json", code_pipeline("function transform(r) { for (;;) {} }"));
  BackgroundProgram runner(runner_bin(), {"--pipeline", "p.json"}, dir.path(), EnvChanges{},
                           dir.path() / "runner.out", dir.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  // Long enough for the run to reach the script on a loaded machine; a stop that comes earlier
  // ends the run as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(runner.signal(SIGTERM));
  auto r = runner.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("\nstatus   : cancelled\n"), std::string::npos) << r->out << r->err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
