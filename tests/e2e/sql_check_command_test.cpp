// `sql check` as CI runs it: the real runner and duckdb on a pipeline file, every output form,
// and the exit codes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string checked_sql_node(const std::string& id, const std::string& sql) {
  return R"({"id": ")" + id + R"(", "type": "transform", "position": {"x": 0, "y": 0},
     "data": {"label": ")" +
         id + R"(", "componentId": "code.sql",
              "properties": {"sql": ")" +
         sql + R"(", "sqlOverride": ")" + sql + R"("}}})";
}

std::string checked_sql_edge(const std::string& from, const std::string& to) {
  return R"({"id": ")" + from + "-" + to + R"(", "source": ")" + from + R"(", "target": ")" + to +
         R"(", "sourceHandle": "main", "targetHandle": "main"})";
}

// up (declared name, amount) -> narrow (selects name only) -> wide (asks for amount, which narrow
// no longer has), and up -> keep (binds against the declared columns).
std::string checked_pipeline() {
  return R"({"nodes": [
    {"id": "up", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Up", "componentId": "src.csv", "properties": {"path": "/nonexistent/up.csv"},
              "schema": [{"name": "name", "type": "string"}, {"name": "amount", "type": "int32"}]}},
    )" + checked_sql_node("narrow", "SELECT name FROM up") +
         ",\n" + checked_sql_node("wide", "SELECT name, amount FROM narrow") + ",\n" +
         checked_sql_node("keep", "SELECT amount FROM up") + R"(],
  "edges": [)" +
         checked_sql_edge("up", "narrow") + ", " + checked_sql_edge("narrow", "wide") + ", " +
         checked_sql_edge("up", "keep") + "]}";
}

class SqlCheckCommand : public testing::Test {
 protected:
  void SetUp() override { write_text(ws_.path() / "p.json", checked_pipeline()); }
  ProcResult check(std::vector<std::string> extra) {
    std::vector<std::string> args{"sql", "check", "p.json", "--duckdb", duckdb_bin().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_runner(args, ws_.path());
  }
  TempDir ws_;
};

TEST_F(SqlCheckCommand, TextReportBindsEachNodeAgainstWhatItsInputsReallyProduce) {
  auto r = check({});
  EXPECT_EQ(r.code, 1) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "skip  up                 src.csv has no SQL to check");
  EXPECT_EQ(lines[1], "ok    narrow             1 column(s)");
  EXPECT_TRUE(lines[2].starts_with("FAIL  wide               1:")) << lines[2];
  EXPECT_NE(lines[2].find("amount"), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with("(did you mean name?)")) << lines[2];
  EXPECT_EQ(lines[3], "ok    keep               1 column(s)");
  EXPECT_EQ(lines[5], "3 node(s) checked, 1 problem(s); 1 node(s) skipped, not checked (the skip lines say why)");
}

// A source without a declared schema gives the nodes reading it nothing to bind against: they
// are not checked, rather than failed for a table that exists when the pipeline runs. A syntax
// error is still found.
TEST_F(SqlCheckCommand, NodesReadingASourceOfUnknownColumnsAreSkippedNotFailed) {
  write_text(ws_.path() / "p.json", R"({"nodes": [
    {"id": "raw", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Raw", "componentId": "src.csv", "properties": {"path": "raw.csv"}}},
    )" + checked_sql_node("pick", "SELECT a FROM raw") + ",\n" +
                                          checked_sql_node("broken", "SELECT a FROM raw WHERE") + ",\n" +
                                          checked_sql_node("after", "SELECT * FROM pick") + R"(],
  "edges": [)" + checked_sql_edge("raw", "pick") + ", " + checked_sql_edge("raw", "broken") +
                                          ", " + checked_sql_edge("pick", "after") + "]}");
  auto r = check({});
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "skip  raw                src.csv has no SQL to check; its columns could not be read from "
                      "raw.csv: IO Error: No files found that match the pattern \"raw.csv\"");
  EXPECT_EQ(lines[1], "skip  pick               the columns of raw are not known here (declare its "
                      "schema to check what reads it)");
  EXPECT_TRUE(lines[2].starts_with("FAIL  broken             ")) << lines[2];
  EXPECT_EQ(lines[3], "skip  after              the columns of pick are not known here (declare its "
                      "schema to check what reads it)");
  // Only the node whose syntax could be read was checked; the skipped ones are counted as such.
  EXPECT_EQ(lines[5], "1 node(s) checked, 1 problem(s); 3 node(s) skipped, not checked (the skip lines say why)");
  EXPECT_EQ(r.code, 1);
}

// A source reading a local CSV file declares no schema, yet its file says what its columns are:
// the nodes reading it are checked against them, and a misspelt column fails the check.
TEST_F(SqlCheckCommand, APlainFileSourceGivesItsReadersTheColumnsOfItsFile) {
  write_text(ws_.path() / "raw.csv", "id,name\n1,a\n2,b\n");
  write_text(ws_.path() / "p.json", R"({"nodes": [
    {"id": "raw", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Raw", "componentId": "src.csv", "properties": {"path": "raw.csv"}}},
    {"id": "keep", "type": "transform", "position": {"x": 0, "y": 0},
     "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "idd > 1"}}},
    )" + checked_sql_node("names", "SELECT name FROM raw WHERE id > 1") + R"(],
  "edges": [)" + checked_sql_edge("raw", "keep") + ", " + checked_sql_edge("raw", "names") + "]}");
  auto r = check({});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "skip  raw                src.csv has no SQL to check; its columns were read from raw.csv");
  EXPECT_EQ(lines[1], "ok    names              1 column(s)");
  EXPECT_EQ(lines[2], "FAIL  keep               Referenced column \"idd\" not found in FROM clause!  (did you mean id?)");
  EXPECT_EQ(lines[4], "2 node(s) checked, 1 problem(s); 1 node(s) skipped, not checked (the skip lines say why)");

  // The same pipeline spelt right passes.
  write_text(ws_.path() / "p.json", R"({"nodes": [
    {"id": "raw", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Raw", "componentId": "src.csv", "properties": {"path": "raw.csv"}}},
    {"id": "keep", "type": "transform", "position": {"x": 0, "y": 0},
     "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "id > 1"}}}],
  "edges": [)" + checked_sql_edge("raw", "keep") + "]}");
  auto fixed = check({});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
}

// A node is bound against its sources as a run reads them: a struct column stays a struct (the
// file's head alone typed it as JSON, against which a misspelt key bound), and a path written with
// ${workspace} reaches the file, the workspace given with --workspace or else the pipeline's folder.
TEST_F(SqlCheckCommand, BindsAgainstTheTypesARunReadsAndFillsTheWorkspacePlaceholder) {
  write_text(ws_.path() / "data" / "people.jsonl",
             "{\"id\": 1, \"name\": {\"first\": \"a\", \"common\": \"x\"}}\n"
             "{\"id\": 2, \"name\": {\"first\": \"b\", \"common\": \"y\"}}\n");
  auto pipeline = [](const std::string& sql) {
    return R"({"nodes": [
    {"id": "people", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "People", "componentId": "src.jsonl", "properties": {"path": "${workspace}/data/people.jsonl"}}},
    )" + checked_sql_node("names", sql) + R"(],
  "edges": [)" + checked_sql_edge("people", "names") + "]}";
  };
  write_text(ws_.path() / "pipelines" / "p.json", pipeline("SELECT id, name.commn AS c FROM people"));
  auto typo = run_runner({"sql", "check", "pipelines/p.json", "--duckdb", duckdb_bin().string(), "--workspace", "."},
                         ws_.path());
  EXPECT_EQ(typo.code, 1) << typo.out << typo.err;
  EXPECT_NE(typo.out.find("FAIL  names              1:17: Could not find key \"commn\" in struct"), std::string::npos)
      << typo.out;
  // The run fails the same way.
  auto run = run_runner({"--pipeline", "pipelines/p.json", "--workspace", "."}, ws_.path());
  EXPECT_NE(run.out.find("Could not find key \"commn\" in struct"), std::string::npos) << run.out << run.err;

  write_text(ws_.path() / "pipelines" / "p.json", pipeline("SELECT id, name.common AS c FROM people"));
  auto fixed = run_runner({"sql", "check", "pipelines/p.json", "--duckdb", duckdb_bin().string(), "--workspace", "."},
                          ws_.path());
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  EXPECT_NE(fixed.out.find("ok    names              2 column(s)"), std::string::npos) << fixed.out;
  // Without --workspace the pipeline's folder is the workspace, as for a run: no data there.
  auto elsewhere = run_runner({"sql", "check", "pipelines/p.json", "--duckdb", duckdb_bin().string()}, ws_.path());
  EXPECT_NE(elsewhere.out.find("pipelines/data/people.jsonl"), std::string::npos) << elsewhere.out;
}

TEST_F(SqlCheckCommand,
       NodeFilterReportsOneNodeWithItsUpstreamColumnsAndTheSameExitCodeInEveryFormat) {
  auto ok = check({"--node", "keep"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok    keep               1 column(s)\n\n1 node(s) checked, 0 problem(s)\n");

  auto json = check({"--node", "wide", "--format", "json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_TRUE(json.out.starts_with(
      "{\n  \"schemaVersion\": 1,\n  \"command\": \"sql-check\",\n  \"ok\": false,\n"
      "  \"checked\": 1,\n  \"failed\": 1,\n"))
      << json.out;
  EXPECT_NE(json.out.find("\n  \"nodes\": [\n    {\n      \"nodeId\": \"wide\""),
            std::string::npos);
  EXPECT_TRUE(json.out.ends_with("}\n"));

  auto junit = check({"--format", "junit"});
  EXPECT_EQ(junit.code, 1);
  EXPECT_NE(junit.out.find("<testsuites name=\"sorbel sql-check\" tests=\"4\" failures=\"1\">"),
            std::string::npos);
  EXPECT_NE(junit.out.find("<testcase classname=\"bind\" name=\"p.json :: keep\" />"),
            std::string::npos);

  auto sarif = check({"--format", "sarif", "--node", "keep"});
  EXPECT_EQ(sarif.code, 0);
  EXPECT_NE(sarif.out.find("\"results\": []"), std::string::npos);

  // A trailing --node checks every node again; the last pipeline path wins.
  auto trailing = run_runner(
      {"sql", "check", "other.json", "p.json", "--duckdb", duckdb_bin().string(), "--node"},
      ws_.path());
  EXPECT_EQ(trailing.code, 1);
  EXPECT_TRUE(trailing.out.ends_with(
      "3 node(s) checked, 1 problem(s); 1 node(s) skipped, not checked (the skip lines say why)\n"))
      << trailing.out;
}

// Without --duckdb and SORBEL_DUCKDB_BIN: the runner's own duckdb beside it, else the first one
// on PATH; the engine starts no bare program name.
TEST_F(SqlCheckCommand, DefaultDuckdbIsTheRunnersOwnElseTheOneOnPath) {
  auto beside = run_runner({"sql", "check", "p.json", "--node", "narrow"}, ws_.path(),
                           {{"SORBEL_DUCKDB_BIN", std::nullopt}});
  EXPECT_EQ(beside.code, 0) << beside.err;

  const fs::path alone = ws_.path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(runner_bin(), alone / "sorbel-runner");
  auto on_path = run_program(
      alone / "sorbel-runner", {"sql", "check", "p.json", "--node", "narrow"}, ws_.path(),
      {{"SORBEL_DUCKDB_BIN", std::nullopt}, {"PATH", bin_dir().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(on_path.code, 0) << on_path.err;
  auto nowhere =
      run_program(alone / "sorbel-runner", {"sql", "check", "p.json", "--node", "narrow"},
                  ws_.path(), {{"SORBEL_DUCKDB_BIN", std::nullopt}, {"PATH", "/nonexistent"}});
  EXPECT_EQ(nowhere.code, 2);
  EXPECT_NE(nowhere.err.find("duckdb"), std::string::npos) << nowhere.err;
}

TEST_F(SqlCheckCommand, DuckdbFromTheEnvironment) {
  auto r = run_runner({"sql", "check", "p.json", "--node", "narrow"}, ws_.path(),
                      {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  EXPECT_EQ(r.code, 0) << r.err;
  auto missing = run_runner({"sql", "check", "p.json", "--node", "narrow"}, ws_.path(),
                            {{"SORBEL_DUCKDB_BIN", (ws_.path() / "no-duckdb").string()}});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(missing.err.starts_with("sorbel-runner sql check: ")) << missing.err;
  EXPECT_EQ(missing.out, "");
}

TEST_F(SqlCheckCommand, RefusalsEndWithTwoAndPrintNothingOnStandardOutput) {
  const std::string usage =
      "usage: sorbel-runner sql check <pipeline.json> [--node ID] [--duckdb PATH]\n"
      "                           [--workspace DIR] [--format json|junit|sarif]\n";
  write_text(ws_.path() / "empty.json", R"({"nodes": [], "edges": []})");
  write_text(ws_.path() / "bad.json", "{\"nodes\": 3}");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"sql"}, usage},
      {{"sql", "lint", "p.json"}, usage},
      {{"sql", "check", "p.json", "--json"}, "sorbel-runner sql check: unknown flag --json\n"},
      {{"sql", "check", "p.json", "--format", "xml"},
       "sorbel-runner sql check: --format needs json, junit or sarif\n"},
      {{"sql", "check", "p.json", "--format"},
       "sorbel-runner sql check: --format needs json, junit or sarif\n"},
      {{"sql", "check"}, "sorbel-runner sql check: needs a pipeline file\n"},
      {{"sql", "check", "missing.json"},
       "sorbel-runner sql check: missing.json: read: No such file or directory\n"},
      {{"sql", "check", "p.json", "--node", "ghost", "--duckdb", duckdb_bin().string()},
       "sorbel-runner sql check: no such node\n"},
      {{"sql", "check", "empty.json"}, "sorbel-runner sql check: no such node\n"},
      {{"sql", "check", "fifo.json"},
       "sorbel-runner sql check: fifo.json: read: not a regular file\n"},
      {{"sql", "check", "latin1.json"},
       "sorbel-runner sql check: latin1.json: read: stream did not contain valid UTF-8\n"},
  };
  // A FIFO would block a plain read until some writer came along.
  ASSERT_EQ(::mkfifo((ws_.path() / "fifo.json").c_str(), 0600), 0);
  write_text(ws_.path() / "latin1.json", "{\"nodes\": [], \"edges\": [], \"x\": \"\xe9\"}");
  for (const auto& c : cases) {
    auto r = run_runner(c.args, ws_.path());
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  auto parse = run_runner({"sql", "check", "bad.json"}, ws_.path());
  EXPECT_EQ(parse.code, 2);
  EXPECT_TRUE(parse.err.starts_with("sorbel-runner sql check: bad.json: parse: invalid type: "))
      << parse.err;
}

}  // namespace
}  // namespace sorbel::e2e
