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

// Every type of the exactness table through an identity step of each runtime, run by the real
// runner into a DuckDB file: the rows that land have the source's types and, as DuckDB prints
// them, its values: every digit of the decimals and of the integers past 2^53, NaN and the
// infinities, intervals past a day's hours with their microseconds, nanoseconds, a blob's bytes,
// a text's NUL and controls, a map's own keys, a JSON text's number beyond a double.
constexpr const char* kEveryTypeSql =
    "SELECT i, 12345678901234567.89::DECIMAL(38,2) AS d, "
    "CASE i WHEN 1 THEN 1234567890123456789012345678.0123456789 ELSE -0.0000000001 END::DECIMAL(38,10) AS d10, "
    "CASE i WHEN 1 THEN 170141183460469231731687303715884105727::HUGEINT "
    "ELSE -170141183460469231731687303715884105727::HUGEINT END AS h, "
    "340282366920938463463374607431768211455::UHUGEINT AS uh, 18446744073709551615::UBIGINT AS ub, "
    "9007199254740993::BIGINT AS bi, "
    "CASE i WHEN 1 THEN 'nan'::DOUBLE WHEN 2 THEN 'inf'::DOUBLE ELSE '-inf'::DOUBLE END AS f, "
    "0.12345678901234568::DOUBLE AS f17, 0.1::FLOAT AS fl, "
    "CASE i WHEN 1 THEN INTERVAL '1000000 hours' ELSE INTERVAL '1 day 3 microseconds' END AS iv, "
    "TIMESTAMP '2024-01-02 03:04:05.123456' AS ts, TIMESTAMP_NS '2024-01-02 03:04:05.123456789' AS tn, "
    "DATE '2024-02-29' AS dt, TIME '12:34:56.789012' AS tm, '\\x00\\xFF'::BLOB AS b, "
    "chr(0) || chr(1) || chr(127) || 'é✓' AS s, "
    "CASE i WHEN 1 THEN MAP {'a': 1} ELSE MAP {'b': 2} END AS m, {'x': i, 'y': 'z'} AS st, [i, 2, 3] AS l, "
    "'{\"n\": 12345678901234567.89}'::JSON AS j "
    "FROM range(1, 4) r(i)";

// Each column as its type and DuckDB's text of it, so that equal output means equal rows.
std::string every_type_texts(const fs::path& database, const std::string& from) {
  std::string select = "SELECT i";
  for (const char* c : {"d", "d10", "h", "uh", "ub", "bi", "f", "f17", "fl", "iv", "ts", "tn", "dt", "tm", "b", "s", "m",
                        "st", "l", "j"})
    select += std::string(", typeof(") + c + ") || ' ' || CAST(" + c + " AS VARCHAR) AS " + c;
  auto r = run_program(duckdb_bin(), {database.string(), "-json", "-c", select + " FROM " + from + " ORDER BY i"},
                       database.parent_path());
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(CodeStepsRun, IdentityCodeStepsLandEveryTypeAsTheSourceHadIt) {
  struct Step {
    const char* component;
    const char* props;
  };
  // The WebAssembly module (text format) gives its input back, in a column of its own: every
  // other column passes through the step as it came.
  const Step steps[] = {
      {"code.python", R"({"code":"def process(row):\n    return row\n"})"},
      {"code.javascript", R"({"code":"function transform(r) { return r; }"})"},
      {"code.wasm", R"({"wasmB64":"KG1vZHVsZSAobWVtb3J5IChleHBvcnQgIm1lbW9yeSIpIDEpIChmdW5jIChleHBvcnQgInRyYW5zZm9ybSIpIChwYXJhbSAkcCBpMzIpIChwYXJhbSAkbiBpMzIpIChyZXN1bHQgaTY0KSAoaTY0Lm9yIChpNjQuc2hsIChpNjQuZXh0ZW5kX2kzMl91IChsb2NhbC5nZXQgJHApKSAoaTY0LmNvbnN0IDMyKSkgKGk2NC5leHRlbmRfaTMyX3UgKGxvY2FsLmdldCAkbikpKSkp","inputColumn":"s","outputColumn":"echo"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.component);
    TempDir dir;
    write_text(dir.path() / "one.csv", "x\n1\n");
    nlohmann::json doc = nlohmann::json::parse(R"({"nodes":[
      {"id":"src","position":{"x":0,"y":0},"data":{"label":"Src","componentId":"src.csv",
       "properties":{"path":"one.csv"}}},
      {"id":"typed","position":{"x":1,"y":0},"data":{"label":"Typed","componentId":"code.sql","properties":{}}},
      {"id":"step","position":{"x":2,"y":0},"data":{"label":"Step","componentId":"","properties":{}}},
      {"id":"out","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.duckdb",
       "properties":{"database":"out.duckdb","tableName":"t","mode":"overwrite"}}}],
     "edges":[{"id":"e1","source":"src","target":"typed"},{"id":"e2","source":"typed","target":"step"},
              {"id":"e3","source":"step","target":"out"}]})");
    doc["nodes"][1]["data"]["properties"]["sql"] = kEveryTypeSql;
    doc["nodes"][2]["data"]["componentId"] = step.component;
    doc["nodes"][2]["data"]["properties"] = nlohmann::json::parse(step.props);
    write_text(dir.path() / "p.json", doc.dump());
    auto run = run_runner({"--pipeline", "p.json"}, dir.path(),
                          {{"SORBEL_PYTHON_BIN", "/usr/bin/python3"}, {"SORBEL_WORKSPACE", std::nullopt}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const fs::path out = dir.path() / "out.duckdb";
    const std::string expected = every_type_texts(out, std::string("(") + kEveryTypeSql + ")");
    ASSERT_NE(expected.find("DECIMAL(38,2) 12345678901234567.89"), std::string::npos) << expected;
    EXPECT_EQ(every_type_texts(out, "t"), expected);
  }
}

}  // namespace
}  // namespace sorbel::e2e
