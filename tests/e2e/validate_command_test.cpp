// `validate` as a CI gate runs it: the real runner on pipeline files, every output form, the
// argument refusals and the exit codes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// csv -> csv, two stages; extra members go into the source's and the sink's properties.
std::string csv_copy_pipeline(const std::string& source_extra = "",
                              const std::string& sink_extra = "") {
  return R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv")" +
         source_extra + R"(}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv")" +
         sink_extra + R"(}}}
 ],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main",
            "targetHandle": "main"}]})";
}

// Compiles to nothing: its edges go round in a circle.
std::string cyclic_pipeline() {
  return R"({"nodes": [
  {"id": "a", "type": "transform", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "code.sql", "properties": {"sql": "SELECT 1"}}},
  {"id": "b", "type": "transform", "position": {"x": 0, "y": 0},
   "data": {"label": "B", "componentId": "code.sql", "properties": {"sql": "SELECT 2"}}}
 ],
 "edges": [
  {"id": "e1", "source": "a", "target": "b", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e2", "source": "b", "target": "a", "sourceHandle": "main", "targetHandle": "main"}]})";
}

const std::string kDeadProperty = R"(, "zzzz_unknown": 1)";
const std::string kRenamedProperty = R"(, "hasHeader": true)";
const std::string kDeadLine =
    "      unknown_component_property In (src.csv / src): src.csv does not read zzzz_unknown, so setting it changes "
    "nothing\n";
const std::string kRenamedLine =
    "      deprecated_component_property Out (snk.csv / out): snk.csv still reads hasHeader, but it is now called "
    "writeHeader. `sorbel-runner migrate` renames it.\n";

ProcResult validate(const fs::path& cwd, std::vector<std::string> extra, const EnvChanges& env = {}) {
  std::vector<std::string> args{"validate"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_runner(args, cwd, env);
}

TEST(ValidateCommand, WithoutPathsItChecksThePipelinesFolderInPathOrder) {
  TempDir dir;
  write_text(dir.path() / "pipelines" / "b.json", csv_copy_pipeline());
  write_text(dir.path() / "pipelines" / "a.json", csv_copy_pipeline());
  write_text(dir.path() / "pipelines" / "notes.txt", "not a pipeline");
  write_text(dir.path() / "pipelines" / "c.json.bak", "{");
  auto r = validate(dir.path(), {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok    pipelines/a.json  (2 stages)\n"
            "ok    pipelines/b.json  (2 stages)\n"
            "\n2 pipeline(s) checked, 0 failed\n");
  EXPECT_EQ(r.err, "");
}

// Every kind of failure is reported in place and the pipelines after it are still checked; the
// summary counts failed pipelines, not findings.
TEST(ValidateCommand, TextReportShowsEachFailureAndGoesOn) {
  TempDir dir;
  write_text(dir.path() / "dead.json", csv_copy_pipeline(kDeadProperty, kRenamedProperty));
  write_text(dir.path() / "broken.json", "{\"nodes\": [");
  write_text(dir.path() / "latin1.json", "{\"nodes\": [], \"edges\": [], \"x\": \"caf\xe9\"}");
  write_text(dir.path() / "cycle.json", cyclic_pipeline());
  write_text(dir.path() / "good.json", csv_copy_pipeline());
  auto r = validate(dir.path(),
                    {"dead.json", "broken.json", "--pipeline", "missing.json", "latin1.json",
                     "cycle.json", "good.json"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "FAIL  dead.json  (2 stages, 1 dead properties)\n" + kDeadLine + kRenamedLine +
                "FAIL  broken.json\n"
                "      parse: EOF while parsing a list at line 1 column 11\n"
                "FAIL  missing.json\n"
                "      read: No such file or directory\n"
                "FAIL  latin1.json\n"
                "      read: stream did not contain valid UTF-8\n"
                "FAIL  cycle.json\n"
                "      config: Pipeline contains a cycle in the data-flow edges\n"
                "ok    good.json  (2 stages)\n"
                "\n6 pipeline(s) checked, 5 failed\n");
}

TEST(ValidateCommand, ARenamedPropertyAloneIsReportedButPasses) {
  TempDir dir;
  write_text(dir.path() / "p.json", csv_copy_pipeline("", kRenamedProperty));
  auto r = validate(dir.path(), {"p.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok    p.json  (2 stages)\n" + kRenamedLine +
                       "\n1 pipeline(s) checked, 0 failed\n");
}

TEST(ValidateCommand, SqlShowsEachStageUnderItsNode) {
  TempDir dir;
  write_text(dir.path() / "p.json", csv_copy_pipeline());
  auto r = validate(dir.path(), {"--sql", "p.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok    p.json  (2 stages)\n"
            "      -- src\n"
            // The read, inside the check that refuses numbers past a 64-bit float.
            "      CREATE OR REPLACE VIEW \"src\" AS SELECT CASE WHEN typeof(COLUMNS(*)) IN ('DOUBLE', 'FLOAT') "
            "AND isinf(TRY_CAST(COLUMNS(*) AS DOUBLE)) THEN error('src.csv: a value reads as infinity (a number past a "
            "64-bit float such as 1e999, or the word inf) in the row ' || left(to_json(sorbel_overflow_row)::VARCHAR, "
            "300) || '. Declare that column as a string to keep the text as written.') ELSE COLUMNS(*) END FROM "
            "(SELECT * FROM read_csv_auto('in.csv', header=true)) AS sorbel_overflow_row\n"
            "      -- out\n"
            "      COPY (SELECT * FROM \"src\") TO 'out.csv' (FORMAT CSV, HEADER true, DELIM ',', "
            "USE_TMP_FILE false)\n"
            "\n1 pipeline(s) checked, 0 failed\n");
}

// --sql binds each SQL node against DuckDB, with the columns its inputs have (a CSV source's from
// the file's head): an unknown column or function fails on its node, where before only the run
// found it.
TEST(ValidateCommand, SqlBindsEachSqlNodeAndFailsOnWhatDuckdbDoesNotKnow) {
  struct Case {
    const char* sql;
    int code;
    const char* words;
  };
  for (const Case& c : {Case{"SELECT id, upper(name) AS n FROM src", 0, "ok    p.json  (3 stages)"},
                        Case{"SELECT idd FROM src", 1,
                             "FAIL  p.json  (3 stages, 1 SQL errors)\n      sql_does_not_bind Query (code.sql / q): "
                             "1:8: Referenced column \"idd\" not found in FROM clause!"},
                        Case{"SELECT no_such_fn(id) FROM src", 1,
                             "sql_does_not_bind Query (code.sql / q): Scalar Function with name no_such_fn does not "
                             "exist!"}}) {
    TempDir dir;
    write_text(dir.path() / "in.csv", "id,name\n1,a\n");
    write_text(dir.path() / "p.json", R"({"nodes": [
      {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
       "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
      {"id": "q", "type": "transform", "position": {"x": 1, "y": 0},
       "data": {"label": "Query", "componentId": "code.sql", "properties": {"sql": ")" + std::string(c.sql) + R"("}}},
      {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
       "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
      "edges": [{"id": "e1", "source": "src", "target": "q"}, {"id": "e2", "source": "q", "target": "out"}]})");
    auto bound = validate(dir.path(), {"--sql", "p.json"});
    EXPECT_EQ(bound.code, c.code) << c.sql << bound.out << bound.err;
    EXPECT_NE(bound.out.find(c.words), std::string::npos) << bound.out;
    // Without --sql nothing is bound, as the help says.
    EXPECT_EQ(validate(dir.path(), {"p.json"}).code, 0) << c.sql;
    EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  }
}

class ValidateReports : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.path() / "dead.json", csv_copy_pipeline(kDeadProperty, kRenamedProperty));
    write_text(dir_.path() / "broken.json", "{\"nodes\": [");
  }
  ProcResult run(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"dead.json", "broken.json"});
    return validate(dir_.path(), flags);
  }
  TempDir dir_;
};

TEST_F(ValidateReports, JsonCarriesTheEntriesAndOneResultPerPipeline) {
  for (const auto& flags : std::vector<std::vector<std::string>>{{"--json"},
                                                                 {"--format", "json"}}) {
    auto r = run(flags);
    EXPECT_EQ(r.code, 1) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    const auto report = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(report["command"], "validate");
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["checked"], 4);
    EXPECT_EQ(report["failed"], 2);
    EXPECT_EQ(report["findings"][0].dump(),
              R"({"file":"dead.json","rule":"compile","ok":true,"message":"2 stages"})");
    EXPECT_EQ(report["findings"][1]["rule"], "unknown_component_property");
    EXPECT_EQ(report["findings"][1]["message"],
              "In (src.csv / src): src.csv does not read zzzz_unknown, so setting it changes nothing");
    EXPECT_EQ(report["findings"][2]["rule"], "deprecated_component_property");
    EXPECT_EQ(report["findings"][2]["ok"], true);
    EXPECT_EQ(report["findings"][3]["message"],
              "parse: EOF while parsing a list at line 1 column 11");

    // Results keep their documented member order; dump() shows it.
    const auto& results = report["results"];
    ASSERT_EQ(results.size(), 2u);
    auto first = results[0];
    EXPECT_EQ(first["properties"].size(), 2u);
    first.erase("properties");  // its elements are checked on their own below
    EXPECT_EQ(first.dump(), R"({"pipeline":"dead.json","ok":false,"stages":2})");
    EXPECT_EQ(results[0]["properties"][0].dump(),
              R"({"code":"unknown_component_property","node":"src","label":"In","component":"src.csv",)"
              R"("property":"zzzz_unknown","message":"src.csv does not read zzzz_unknown, so )"
              R"(setting it changes nothing","fails":true})");
    EXPECT_EQ(results[1].dump(),
              R"({"pipeline":"broken.json","ok":false,"error":"parse: EOF while parsing a list )"
              R"(at line 1 column 11"})");
  }
}

TEST_F(ValidateReports, JsonWithSqlCarriesTheStageList) {
  write_text(dir_.path() / "good.json", csv_copy_pipeline());
  auto r = validate(dir_.path(), {"--json", "--sql", "good.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  const auto& result = report["results"][0];
  EXPECT_FALSE(result.contains("properties"));
  ASSERT_EQ(result["sql"].size(), 2u);
  EXPECT_EQ(result["sql"][1]["node_id"], "out");
  EXPECT_EQ(result["sql"][1]["kind"], "sink");
}

TEST_F(ValidateReports, FormatWinsOverJsonAndOnlyTheReportIsPrinted) {
  auto junit = run({"--json", "--format", "junit"});
  EXPECT_EQ(junit.code, 1) << junit.err;
  EXPECT_TRUE(junit.out.starts_with("<?xml")) << junit.out;
  EXPECT_NE(junit.out.find("<testsuite name=\"validate\" tests=\"4\" failures=\"2\">"),
            std::string::npos)
      << junit.out;
  EXPECT_EQ(junit.out.find("FAIL  "), std::string::npos);
  EXPECT_EQ(junit.out.find("pipeline(s) checked"), std::string::npos);

  auto sarif = run({"--format", "sarif"});
  EXPECT_EQ(sarif.code, 1) << sarif.err;
  const auto log = nlohmann::ordered_json::parse(sarif.out);
  const auto& results = log["runs"][0]["results"];
  ASSERT_EQ(results.size(), 2u) << sarif.out;
  EXPECT_EQ(results[0]["ruleId"], "unknown_component_property");
  EXPECT_EQ(results[1]["ruleId"], "compile");
  EXPECT_EQ(results[1]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
            "broken.json");
}

// Two subscriptions whose consumers write what the other one matches would run the two
// pipelines in turn forever; validate fails the workspace and names the loop. Subscriptions
// without a loop pass without a word, and a subscriptions file that cannot be read fails.
TEST(ValidateCommand, SubscriptionsThatTriggerEachOtherForeverFail) {
  TempDir dir;
  for (const std::string p : {"x", "y"}) {
    std::string doc = csv_copy_pipeline();
    doc.replace(doc.find("out.csv"), 7, "out_" + p + ".csv");
    write_text(dir.path() / "pipelines" / (p + ".json"), doc);
  }
  write_text(dir.path() / "subscriptions.json",
             R"([{"id": "a", "pipelineId": "y", "assets": ["*out_x.csv"]},
                 {"id": "b", "pipelineId": "x", "assets": ["*out_y.csv"]}])");
  auto text = validate(dir.path(), {});
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_EQ(text.out,
            "ok    pipelines/x.json  (2 stages)\n"
            "ok    pipelines/y.json  (2 stages)\n"
            "FAIL  subscriptions\n"
            "      trigger loop: x -> y -> x\n"
            "\n2 pipeline(s) checked, 1 failed\n");

  auto json = validate(dir.path(), {"--json"});
  EXPECT_EQ(json.code, 1) << json.err;
  const auto report = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["findings"].back().dump(),
            R"({"file":"subscriptions","rule":"trigger-cycle","ok":false,)"
            R"("message":"these pipelines would trigger each other forever: x -> y -> x. Narrow )"
            R"(the assets a subscription matches, or set a producer, so the chain does not come )"
            R"(back to where it started."})");

  // A producer breaks the loop.
  write_text(dir.path() / "subscriptions.json",
             R"([{"id": "a", "pipelineId": "y", "assets": ["*out_x.csv"]},
                 {"id": "b", "pipelineId": "x", "assets": ["*out_y.csv"], "producer": "z"}])");
  auto clean = validate(dir.path(), {});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out,
            "ok    pipelines/x.json  (2 stages)\n"
            "ok    pipelines/y.json  (2 stages)\n"
            "\n2 pipeline(s) checked, 0 failed\n");

  write_text(dir.path() / "subscriptions.json", R"([{"id": "a", "assets": []}])");
  auto broken = validate(dir.path(), {});
  EXPECT_EQ(broken.code, 1) << broken.err;
  EXPECT_NE(broken.out.find("FAIL  subscriptions\n      ./subscriptions.json: missing field `pipelineId`"),
            std::string::npos)
      << broken.out;
}

// Connection references are read from the pipeline's own folder unless --workspace names one
// for all; a trailing --workspace means the current folder. The connection's password never
// reaches the printed SQL (the extension's path, which prints the attachment: runs may download
// the extension here), and a source whose connection is not found is refused.
TEST(ValidateCommand, ConnectionsComeFromThePipelinesFolderOrTheGivenWorkspace) {
  TempDir dir;
  write_text(dir.path() / "team" / "p.json", R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.postgres",
              "properties": {"tableName": "orders", "connectionRef": "warehouse"}}}],
    "edges": []})");
  write_text(dir.path() / "team" / "connections" / "warehouse.json",
             R"({"kind": "postgres", "host": "db.internal", "password": "hunter2-secret"})");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--sql", "team/p.json"}, {"--sql", "--workspace", "team", "team/p.json"}}) {
    auto r = validate(dir.path(), args, {{"SORBEL_EXTENSION_DOWNLOADS", "1"}});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ATTACH 'host=db.internal port=5432 password=${SORBEL_PASSWORD}'"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("hunter2-secret"), std::string::npos) << r.out;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--sql", "team/p.json", "--workspace"}, {"--sql", "--workspace", ".", "team/p.json"}}) {
    // Without its connection file the source is refused as the run refuses it.
    auto r = validate(dir.path(), args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("connection 'warehouse' not found under . (No such file or directory): there is no "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("db.internal"), std::string::npos) << r.out;
  }
}

// A connection file that is not there: the run stops before it starts and names the file; so does
// validate, in the same words, also where the node would compile without it (a file source
// whose connection only carries credentials).
TEST(ValidateCommand, AMissingConnectionFileFailsAsTheRunFails) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n");
  write_text(dir.path() / "pipelines" / "geo.json", R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv", "connectionRef": "geo_dbb"}}},
    {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
    "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
  const std::string missing = "connection 'geo_dbb' not found under . (No such file or directory): there is no " +
                              (dir.path() / "." / "connections" / "geo_dbb.json").string();
  ProcResult ran = run_runner({"--pipeline", "pipelines/geo.json", "--workspace", "."}, dir.path());
  EXPECT_EQ(ran.code, 2);
  EXPECT_NE((ran.out + ran.err).find(missing), std::string::npos) << ran.out << ran.err;
  auto checked = validate(dir.path(), {"--workspace", ".", "pipelines/geo.json"});
  EXPECT_EQ(checked.code, 1) << checked.out;
  EXPECT_NE(checked.out.find("FAIL  pipelines/geo.json\n      " + missing), std::string::npos) << checked.out;
  // With the file there, it validates.
  write_text(dir.path() / "connections" / "geo_dbb.json", R"({"kind": "local"})");
  auto again = validate(dir.path(), {"--workspace", ".", "pipelines/geo.json"});
  EXPECT_EQ(again.code, 0) << again.out;
}

// What the run reads is never a dead property: a file node on s3:// or az:// whose keys come from
// its connection file validates, and a strict run does not refuse it for them (it fails later, at
// the store, which no test here reaches).
TEST(ValidateCommand, AStoreConnectionOfAFileNodeIsNoDeadProperty) {
  TempDir dir;
  write_text(dir.path() / "connections" / "lake.json",
             R"({"kind": "s3", "bucket": "b", "region": "eu-west-1", "endpoint": "http://127.0.0.1:9",
                 "accessKey": "AK", "secretKey": "SK", "urlStyle": "path", "useSsl": false})");
  write_text(dir.path() / "connections" / "blob.json",
             R"({"kind": "azure", "connectionString": "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=a2V5;BlobEndpoint=http://127.0.0.1:9/a"})");
  write_text(dir.path() / "pipelines" / "p.json", R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.parquet", "properties": {"path": "s3://b/in.parquet", "connectionRef": "lake"}}},
    {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "az://c/out.parquet", "connectionRef": "blob"}}}],
    "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
  auto checked = validate(dir.path(), {"--workspace", ".", "pipelines/p.json"});
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("dead propert"), std::string::npos) << checked.out;
  ProcResult ran = run_runner({"--pipeline", "pipelines/p.json", "--workspace", "."}, dir.path(),
                              {{"SORBEL_STRICT_PROPERTIES", "1"}});
  EXPECT_NE(ran.code, 0);
  EXPECT_EQ((ran.out + ran.err).find("does not read"), std::string::npos) << ran.out << ran.err;
}

// A location no stage can serve as written fails validation and the run before the first stage,
// naming the node: one slash after a store's scheme (which was written as a local folder "s3:"),
// a cluster file system's scheme (which failed with DuckDB's "No files found").
TEST(ValidateCommand, ALocationNoStageServesIsRefusedByName) {
  struct Case {
    const char* path;
    const char* words;
  };
  for (const Case& c : {Case{"s3:/bucket/out.parquet", "node out: path s3:/bucket/out.parquet names a local folder \"s3:\"; "
                                                       "a location is written s3://, with two slashes"},
                        Case{"hdfs://nn:8020/data/out.parquet",
                             "node out: path hdfs://nn:8020/data/out.parquet is an hdfs:// location, which this system "
                             "does not read or write"}}) {
    TempDir dir;
    write_text(dir.path() / "in.csv", "id\n1\n");
    write_text(dir.path() / "p.json", R"({"nodes": [
      {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
       "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
      {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
       "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": ")" + std::string(c.path) + R"("}}}],
      "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
    auto checked = validate(dir.path(), {"p.json"});
    EXPECT_EQ(checked.code, 1) << c.path << checked.out;
    EXPECT_NE(checked.out.find(c.words), std::string::npos) << checked.out;
    ProcResult ran = run_runner({"--pipeline", "p.json"}, dir.path());
    EXPECT_EQ(ran.code, 1) << c.path << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find(c.words), std::string::npos) << ran.out << ran.err;
    EXPECT_FALSE(fs::exists(dir.path() / "s3:")) << c.path;
  }
}

// A lake sink pointed at the folder of another format's table, or at a DuckLake catalog that does
// not exist while one a slip of the keys away sits beside it, fails validation and the run before
// the first stage, naming the node: the run once made a second table in the folder ("(created
// it)") or a new, empty catalog. A catalog of a name of its own, and a name that differs only in
// its digits, stay new catalogs.
TEST(ValidateCommand, ALakeSinkIntoAnotherTableIsRefusedByName) {
  struct Case {
    const char* component;
    const char* properties;
    const char* words;  // empty: the pipeline validates
  };
  const Case cases[] = {
      {"snk.iceberg", R"({"path": "sales", "mode": "append"})",
       "node out: path sales holds a Delta table (its _delta_log folder), and snk.iceberg writes an Iceberg table: it "
       "would make a second table in that folder"},
      {"snk.delta", R"({"path": "events"})",
       "node out: path events holds an Iceberg table (its metadata folder), and snk.delta writes a Delta table"},
      {"snk.ducklake", R"({"path": "laek.ducklake", "tableName": "t"})",
       "node out: path laek.ducklake names no DuckLake catalog, and lake.ducklake sits beside it: did you mean"},
      {"snk.ducklake", R"({"path": "lake.ducklake", "dataPath": "sales", "tableName": "t"})",
       "node out: dataPath sales holds a Delta table (its _delta_log folder)"},
      {"snk.ducklake", R"({"path": "lake2.ducklake", "tableName": "t"})", ""},
      {"snk.ducklake", R"({"path": "orders.ducklake", "tableName": "t"})", ""},
      {"snk.delta", R"({"path": "sales"})", ""},
      {"snk.iceberg", R"({"path": "events", "mode": "append"})", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir.path() / "in.csv", "id\n1\n");
    write_text(dir.path() / "sales" / "_delta_log" / "00000000000000000000.json", "{}\n");
    write_text(dir.path() / "events" / "metadata" / "v1.metadata.json", "{}");
    write_text(dir.path() / "lake.ducklake", "");
    write_text(dir.path() / "lake1.ducklake", "");
    write_text(dir.path() / "p.json", R"({"nodes": [
      {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
       "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
      {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
       "data": {"label": "Out", "componentId": ")" + std::string(c.component) + R"(", "properties": )" +
                                           c.properties + R"(}}],
      "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
    auto checked = validate(dir.path(), {"p.json"});
    if (std::string_view(c.words).empty()) {
      EXPECT_EQ(checked.code, 0) << c.properties << checked.out;
      continue;
    }
    EXPECT_EQ(checked.code, 1) << c.properties << checked.out;
    EXPECT_NE(checked.out.find(c.words), std::string::npos) << checked.out;
    ProcResult ran = run_runner({"--pipeline", "p.json"}, dir.path());
    EXPECT_EQ(ran.code, 1) << c.properties << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find(c.words), std::string::npos) << ran.out << ran.err;
    EXPECT_FALSE(fs::exists(dir.path() / "sales" / "metadata")) << c.properties;
    EXPECT_FALSE(fs::exists(dir.path() / "events" / "_delta_log")) << c.properties;
    EXPECT_FALSE(fs::exists(dir.path() / "laek.ducklake")) << c.properties;
  }
}

// A storage source given a bucket and no object (or a folder) fails validation and the run before
// the first stage, naming the node, as the store's read once did only after the stages before it.
TEST(ValidateCommand, AStorageSourceThatNamesNoObjectIsRefusedByName) {
  for (const char* props : {R"({"bucket": "b", "endpoint": "http://127.0.0.1:9", "urlStyle": "path"})",
                            R"({"path": "s3://b/data/", "endpoint": "http://127.0.0.1:9", "urlStyle": "path"})"}) {
    TempDir dir;
    write_text(dir.path() / "p.json", R"({"nodes": [
      {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
       "data": {"label": "In", "componentId": "src.s3", "properties": )" + std::string(props) + R"(}},
      {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
       "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
      "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
    auto checked = validate(dir.path(), {"p.json"});
    EXPECT_EQ(checked.code, 1) << props << checked.out;
    EXPECT_NE(checked.out.find("names no object"), std::string::npos) << checked.out;
    ProcResult ran = run_runner({"--pipeline", "p.json"}, dir.path());
    EXPECT_EQ(ran.code, 1) << ran.out << ran.err;
    EXPECT_NE((ran.out + ran.err).find("names no object"), std::string::npos) << ran.out << ran.err;
  }
}

struct RefusalCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string err;
};

class ValidateRefusals : public testing::TestWithParam<RefusalCase> {};

// Each refusal happens before any pipeline is read, prints nothing on standard output and exits 2.
TEST_P(ValidateRefusals, ExitTwoWithTheMessage) {
  TempDir dir;
  write_text(dir.path() / "p.json", csv_copy_pipeline());
  auto r = validate(dir.path(), GetParam().args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out, "");
}

const std::string kAffectedPrefix = "sorbel-runner validate --affected: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateRefusals,
    testing::Values(
        RefusalCase{"pipeline_without_path", {"p.json", "--pipeline"},
                    "sorbel-runner validate: --pipeline needs a path\n"},
        RefusalCase{"format_without_value", {"p.json", "--format"},
                    "sorbel-runner validate: --format needs json, junit or sarif\n"},
        RefusalCase{"format_unknown", {"--format", "xml", "p.json"},
                    "sorbel-runner validate: unknown --format xml. Use json, junit or sarif.\n"},
        RefusalCase{"affected_without_base", {"--affected"},
                    kAffectedPrefix + "--base <rev> is required\n"},
        RefusalCase{"blank_base", {"p.json", "--base", " "},
                    kAffectedPrefix + "--base <rev> is required\n"},
        RefusalCase{"head", {"--base", "main", "--head", "HEAD", "p.json"},
                    kAffectedPrefix +
                        "--head names a committed revision, which has no files on disk to "
                        "validate. Check it out and pass --base only.\n"},
        RefusalCase{"option_like_base", {"--base", "-p"},
                    kAffectedPrefix +
                        "cannot read -p: the revision \"-p\" begins with \"-\", which git would "
                        "read as an option; name a branch, tag or commit\n"},
        // Without a base it is no affected mode, so there is still nothing to validate.
        RefusalCase{"include_uncertain_alone", {"--include-uncertain"},
                    "sorbel-runner validate: no pipeline given and no .json files under "
                    "./pipelines\n"},
        // The current folder has no pipelines folder: p.json is not picked up by itself.
        RefusalCase{"nothing_to_validate", {"--json", "--workspace", "."},
                    "sorbel-runner validate: no pipeline given and no .json files under "
                    "./pipelines\n"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ValidateCommand, APipelinesFolderWithoutJsonFilesIsNothingToValidate) {
  TempDir dir;
  write_text(dir.path() / "pipelines" / "readme.txt", "later");
  auto r = validate(dir.path(), {});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "sorbel-runner validate: no pipeline given and no .json files under ./pipelines\n");
}

// The list of an Add Column node as the console keeps it, a text holding the JSON array:
// validate and the run read it alike, and refuse alike a text that holds no array.
TEST(ValidateCommand, AddColumnListGivenAsTextIsReadAsTheRunReadsIt) {
  struct Case {
    std::string columns;  // the property, as JSON
    int code;
    std::string out_csv;  // what the run writes; empty when it fails
  };
  const std::string refusal =
      "Add (xf.addcol / add): Add Column: columns: the text is not a JSON array of objects";
  const Case cases[] = {
      {R"("[{\"name\": \"total\", \"expression\": \"amount * 2\", \"type\": \"int64\"}]")", 0,
       "id,amount,total\n1,10,20\n2,20,40\n"},
      {R"("total = amount * 2")", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    TempDir dir;
    write_text(dir.path() / "in.csv", "id,amount\n1,10\n2,20\n");
    write_text(dir.path() / "p.json", R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "add", "type": "transform", "position": {"x": 0, "y": 0},
   "data": {"label": "Add", "componentId": "xf.addcol", "properties": {"columns": )" + c.columns + R"(}}},
  {"id": "out", "type": "sink", "position": {"x": 0, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "add", "sourceHandle": "main", "targetHandle": "main"},
           {"id": "e2", "source": "add", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})");
    ProcResult checked = validate(dir.path(), {"p.json"});
    ProcResult ran = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    EXPECT_EQ(checked.code, c.code) << checked.out << checked.err;
    EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
    if (c.code == 0) {
      EXPECT_EQ(read_text(dir.path() / "out.csv"), c.out_csv);
    } else {
      EXPECT_NE(checked.out.find(refusal), std::string::npos) << checked.out;
      EXPECT_NE(ran.out.find(refusal), std::string::npos) << ran.out;
      EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
    }
  }
}

}  // namespace
}  // namespace sorbel::e2e
