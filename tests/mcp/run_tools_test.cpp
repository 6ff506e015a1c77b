// run_pipeline and read_run_logs called directly on temporary workspaces, and run_pipeline
// through the real sorbel-mcp where the server process itself matters (native steps).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/exec/run_types.h"
#include "mcp/tools/runs/run_log_tools.h"
#include "mcp/tools/runs/run_tools.h"
#include "mcp/tools/argument_check.h"
#include "mcp/tools/table.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// numbers (25 rows) -> keep (n < 22) -> out (CSV at `out`).
Json runtool_numbers_pipeline(const fs::path& out, const std::string& name = "daily orders") {
  // The SQL ends in range(25)", and the )" in it would close a plain R"( literal early, hence the
  // ~ delimiter. The node order matters to the tests: they patch nodes[0] to change the SQL of
  // gen, and nodes[2] is the sink whose path is replaced below.
  Json doc = *parse_json_text(R"~({"nodes": [
    {"id": "gen", "position": {"x": 0, "y": 0},
     "data": {"label": "Numbers", "componentId": "code.sql", "properties": {"sql": "SELECT range AS n FROM range(25)"}}},
    {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "n < 22"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "OUT"}}}],
    "edges": [{"id": "e1", "source": "gen", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})~");
  // The name is more than a label in a workspace run: the tests below find it again in the run id,
  // the history file name and the log folder.
  doc["name"] = name;
  doc["nodes"][2]["data"]["properties"]["path"] = out.string();
  return doc;
}

// Builds the tool's argument object. The workspace key is left out altogether when none is given,
// and that absence is what makes a run a bare one, so a test that wants locks, receipts and logs
// has to pass a path.
Json runtool_args(Json pipeline, std::optional<fs::path> workspace = std::nullopt) {
  Json a = Json::object();
  a["pipeline"] = std::move(pipeline);
  a["duckdb"] = e2e::duckdb_bin().string();
  if (workspace) a["workspace"] = workspace->string();
  return a;
}

// For calls that are expected to succeed. It returns a value, so it cannot use ASSERT_*, which
// needs a void function; a refusal is reported here and a null Json goes back, on which the
// caller's own checks then fail instead of reading a missing outcome.
Json runtool_ok(const Json& args) {
  auto outcome = run_pipeline_tool(args);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

// Returns a pointer into `result`, so the result must outlive it and stay unchanged meanwhile. A
// node without a preview gives nullptr, which callers check with ASSERT_NE before they
// dereference.
const Json* runtool_preview_of(const Json& result, std::string_view node) {
  for (const Json& p : result["preview"])
    if (p["node_id"] == node) return &p;
  return nullptr;
}

// Lists the receipt files of a workspace. The error_code form of the iterator turns a missing
// receipts folder into an empty list rather than an exception, which lets tests poll before the
// first run has made the folder and show that a refused run left none. The order is whatever the
// file system gives.
std::vector<fs::path> runtool_receipts(const fs::path& ws) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ws / "runs" / "receipts", ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  return files;
}

// Keeps an unset variable (nullopt) apart from one set to an empty text, and copies the value,
// since a later setenv may invalidate the pointer getenv returned.
std::optional<std::string> runtool_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The tool is called inside the test process, so what it does to the environment can be read back
// here. Both variables are first pointed at folders that do not exist; if the run used either, the
// folder would turn up or the variable would survive.
TEST(RunPipelineTool, ABareRunRunsTheDocumentAloneAndForgetsAnInheritedWorkspace) {
  e2e::TempDir dir;
  ::setenv("SORBEL_WORKSPACE", (dir.path() / "elsewhere").c_str(), 1);
  ::setenv("SORBEL_LOG_DIR", (dir.path() / "elsewhere-logs").c_str(), 1);
  Json result = runtool_ok(runtool_args(runtool_numbers_pipeline(dir.path() / "out.csv")));
  EXPECT_EQ(result["status"], "ok") << result.dump();
  // range(25) yields n = 0..24, and the predicate n < 22 lets 0..21 through, which makes 22 rows.
  // These counts are of the full run and are not touched by the preview's cut to 20.
  EXPECT_EQ(result["nodes"]["gen"]["rows"], 25);
  EXPECT_EQ(result["nodes"]["keep"]["rows"], 22);
  EXPECT_TRUE(fs::exists(dir.path() / "out.csv"));
  // Previews of a whole run come back, cut to 20 rows, their columns as names.
  const Json* gen = runtool_preview_of(result, "gen");
  ASSERT_NE(gen, nullptr) << result.dump();
  EXPECT_EQ((*gen)["rows"].size(), 20u);
  EXPECT_EQ(json_to_compact((*gen)["columns"]), R"(["n"])");
  // These keys are left out of the answer of a plain complete run, not sent as null or empty.
  EXPECT_FALSE(result.contains("cache_keys"));
  EXPECT_FALSE(result.contains("artifacts"));
  EXPECT_FALSE(result.contains("incomplete"));
  // Nothing of a workspace: no log, lock or receipt anywhere, and the variables are gone.
  EXPECT_EQ(runtool_env("SORBEL_WORKSPACE"), std::nullopt);
  EXPECT_EQ(runtool_env("SORBEL_LOG_DIR"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere-logs"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  // The binary passed as 'duckdb' is what the process environment names after the run.
  EXPECT_EQ(runtool_env("SORBEL_DUCKDB_BIN"), e2e::duckdb_bin().string());
}

// With keep as the target, gen and keep run and the sink after them does not: no CSV is written
// and the answer has no entry for out. The 22 rows of keep are cut to 20 in the preview, as in a
// whole run.
TEST(RunPipelineTool, ATargetRunsOnlyItsUpstreamAndAnswersItsRows) {
  e2e::TempDir dir;
  Json args = runtool_args(runtool_numbers_pipeline(dir.path() / "out.csv"));
  args["target"] = "keep";
  Json result = runtool_ok(args);
  EXPECT_EQ(result["status"], "ok") << result.dump();
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  EXPECT_FALSE(result["nodes"].contains("out")) << result["nodes"].dump();
  const Json* keep = runtool_preview_of(result, "keep");
  ASSERT_NE(keep, nullptr) << result.dump();
  EXPECT_EQ((*keep)["rows"].size(), 20u);
  EXPECT_EQ(json_to_compact((*keep)["columns"]), R"(["n"])");

  // A node the pipeline lacks: the argument is refused, naming the nodes there are.
  args["target"] = "ghost";
  auto refused = run_pipeline_tool(args);
  ASSERT_FALSE(refused.has_value());
  // "(inline)" takes the place of a file path for a pipeline passed as an object. The ids are
  // listed in document order, so a caller can correct the target from the message alone.
  EXPECT_EQ(refused.error(), "target ghost: (inline) has no node with that id (its nodes: gen, keep, out)");
}

// The preview an agent reads keeps DuckDB's digits next to the types it names, and shows NaN as
// the word DuckDB gives it.
TEST(RunPipelineTool, ThePreviewKeepsEveryDigitAndShowsNaNAsAWord) {
  e2e::TempDir dir;
  Json doc = runtool_numbers_pipeline(dir.path() / "out.csv");
  // Each number is one a double cannot hold exactly: 12345678901234567.89 has 19 significant
  // digits where a double keeps about 17, the HUGEINT is 2^127 - 1 and the UBIGINT is 2^64 - 1. A
  // detour through double on the way to the preview would change their last digits.
  doc["nodes"][0]["data"]["properties"]["sql"] =
      "SELECT 12345678901234567.89::DECIMAL(38,2) AS amt, 170141183460469231731687303715884105727::HUGEINT AS h, "
      "18446744073709551615::UBIGINT AS u, 'nan'::DOUBLE AS r, 1 AS n";
  Json args = runtool_args(std::move(doc));
  args["target"] = "gen";
  Json result = runtool_ok(args);
  EXPECT_EQ(result["status"], "ok") << json_to_compact(result);
  const Json* gen = runtool_preview_of(result, "gen");
  ASSERT_NE(gen, nullptr) << json_to_compact(result);
  // The comparison is made on the compact text, because comparing parsed numbers could round both
  // sides alike and hide a lost digit. NaN has no JSON number form, so it is expected as a quoted
  // string.
  EXPECT_EQ(json_to_compact((*gen)["rows"]),
            R"([{"amt":12345678901234567.89,"h":170141183460469231731687303715884105727,)"
            R"("u":18446744073709551615,"r":"NaN","n":1}])");
}

// Three kinds of failure share one error channel here: a run that started and failed, arguments
// that do not describe a pipeline, and a file that cannot be read. Only the first carries a record
// after its message.
TEST(RunPipelineTool, AFailedRunIsAnErrorNamingItsNodeFirstAndBadArgumentsAreErrors) {
  e2e::TempDir dir;
  Json doc = runtool_numbers_pipeline(dir.path() / "out.csv");
  doc["nodes"][0]["data"]["properties"]["sql"] = "SELECT n FROM no_such_table";
  auto failed = run_pipeline_tool(runtool_args(doc));
  ASSERT_FALSE(failed.has_value());
  // The first line is the run's error; the run's record follows as JSON.
  const std::string& text = failed.error();
  // The first newline separates the two parts: the message before it, the JSON record after it.
  // The message therefore has to stay on one line, or the parse of the remainder below would fail.
  const std::size_t line_end = text.find('\n');
  ASSERT_NE(line_end, std::string::npos) << text;
  // The failing node is named by its label with its id in brackets, "Numbers (gen)", so it can be
  // found both on the canvas and in the document.
  EXPECT_TRUE(text.starts_with("run failed: Numbers (gen): ")) << text;
  // The search covers the first line alone, so the cause has to be in the message itself and not
  // just somewhere in the record.
  EXPECT_NE(text.substr(0, line_end).find("no_such_table"), std::string::npos) << text;
  auto record = parse_json_text(text.substr(line_end + 1));
  ASSERT_TRUE(record) << text;
  EXPECT_EQ((*record)["status"], "error");
  EXPECT_EQ((*record)["nodes"]["gen"]["status"], "error") << text;
  // The failure is in the first node, so the sink at the end of the chain must not have created
  // its file.
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));

  EXPECT_EQ(run_pipeline_tool(Json::object()).error(), "provide either 'pipeline' (object) or 'path' (string)");
  // Here 'nodes' is a number instead of an array: the object is well-formed JSON but no pipeline,
  // which gives a different message from a missing argument.
  EXPECT_TRUE(run_pipeline_tool(runtool_args(*parse_json_text(R"({"nodes": 5})"))).error().starts_with("not a valid pipeline: "));
  Json with_path = Json::object();
  with_path["path"] = (dir.path() / "missing.json").string();
  EXPECT_TRUE(run_pipeline_tool(with_path).error().starts_with("read " + (dir.path() / "missing.json").string() + ": "));
}

// Run parameters come in 'params', as --param gives them; an argument the tool does not take is
// refused by name rather than read as absent (a run that then failed "continent is required").
TEST(RunPipelineTool, ParamsFillTheRunAndUnknownArgumentsAreRefusedByName) {
  e2e::TempDir dir;
  Json doc = runtool_numbers_pipeline(dir.path() / "out.csv");
  // continent is required and has no default, while limit and flag carry defaults written as text.
  // That difference is what the second half of the test uses.
  doc["parameters"] = *parse_json_text(R"({"continent": {"type": "string", "required": true},
                                           "limit": {"type": "integer", "default": "3"},
                                           "flag": {"type": "boolean", "default": "false"}})");
  // Parameter values are put into the SQL as they are, so the text parameter stands inside quotes
  // in the statement, while the integer and the boolean stand bare.
  doc["nodes"][0]["data"]["properties"]["sql"] =
      "SELECT '${continent}' AS c, range AS n, ${flag} AS f FROM range(${limit})";
  Json args = runtool_args(doc);
  args["target"] = "gen";
  args["params"] = *parse_json_text(R"({"continent": "Europe", "limit": 2, "flag": true})");
  Json result = runtool_ok(args);
  EXPECT_EQ(result["status"], "ok") << json_to_compact(result);
  const Json* gen = runtool_preview_of(result, "gen");
  ASSERT_NE(gen, nullptr) << json_to_compact(result);
  // Two rows, n = 0 and 1, show that the given limit of 2 replaced the default of 3, which would
  // have added a row with n = 2. The boolean comes back as a JSON true, not as a word in quotes.
  EXPECT_EQ(json_to_compact((*gen)["rows"]), R"([{"c":"Europe","n":0,"f":true},{"c":"Europe","n":1,"f":true}])");

  // limit and flag fall back to their defaults once 'params' is gone, which leaves continent as
  // the one parameter the run can complain about.
  args.erase("params");
  auto missing = run_pipeline_tool(args);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("continent is required"), std::string::npos) << missing.error();

  struct Case {
    const char* arguments;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"param": {"continent": "Europe"}})",
                "run_pipeline does not take the argument 'param' (did you mean 'params'?); it takes pipeline, path, "
                "duckdb, workspace, target, params"},
           Case{R"({"params": {"continent": 1.5}})",
                "params: 'continent' is a number with a fraction or past 64 bits, which JSON may not carry digit for "
                "digit; give it as a text"},
           Case{R"({"params": {"continent": ["Europe"]}})", "params: 'continent' must be a text, an integer or true/false"},
       }) {
    // `args` no longer has 'params' at this point, so each case adds exactly the argument it is
    // about and its message cannot come from something left over.
    Json bad = args;
    bad.update(*parse_json_text(c.arguments));
    // The dispatcher checks the arguments against the tool's table before the tool runs.
    std::string error;
    // The two checks run in the dispatcher's order, and the tool is called only if the table check
    // finds no fault. If neither refuses the arguments, `error` stays empty and the comparison
    // below fails, so a case that slips through is noticed.
    if (auto fault = tool_argument_fault(*find_tool_row("run_pipeline"), bad)) error = *fault;
    else if (auto outcome = run_pipeline_tool(bad); !outcome) error = outcome.error();
    EXPECT_EQ(error, c.error) << c.arguments;
  }
}

// The answer's preview cut: 25 rows keep their first 20; 20 and 19 stay whole.
TEST(RunPipelineTool, ThePreviewKeepsAtMostTwentyRowsAndNamesItsColumns) {
  RunResult run;
  // One count above the limit of 20, one at it and one below it. The RunResult is filled in by
  // hand and only its conversion to JSON is tested, so no DuckDB is involved.
  for (std::size_t count : {25u, 20u, 19u}) {
    NodePreview p;
    p.node_id = "n" + std::to_string(count);
    p.columns = {"a", "b"};
    p.sql_types = {"INTEGER", "VARCHAR"};
    // The first cell of a row is its own index, which makes it possible to tell below which rows
    // survived the cut.
    for (std::size_t i = 0; i < count; ++i) p.rows.emplace_back(Json::array({i, "x"}));
    run.preview.push_back(std::move(p));
  }
  Json value = run_pipeline_result_value(run);
  ASSERT_EQ(value["preview"].size(), 3u);
  EXPECT_EQ(value["preview"][0]["rows"].size(), 20u);
  // Row 19 still holds 19, so the cut keeps rows 0..19 from the front; keeping the last 20 of 25
  // would put 24 here.
  EXPECT_EQ(value["preview"][0]["rows"][19][0], 19);
  EXPECT_EQ(value["preview"][1]["rows"].size(), 20u);
  EXPECT_EQ(value["preview"][2]["rows"].size(), 19u);
  // A copy is taken so that 'rows' can be removed and everything else compared as one text: any
  // field added to or lost from a preview shows up here.
  Json first = value["preview"][0];
  first.erase("rows");
  EXPECT_EQ(json_to_compact(first), R"({"node_id":"n25","columns":["a","b"],"sql_types":["INTEGER","VARCHAR"]})");
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // The list pins the order as well as the names. It is not alphabetical, so Json has to keep its
  // keys in insertion order. A result with nothing special to report has these four keys and no
  // more.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "duration_ms", "nodes", "preview"}));
}

// googletest builds a new fixture object for each test, so every test that uses it starts with a
// temporary workspace of its own and can count receipts from zero.
class RunToolsWorkspace : public testing::Test {
 protected:
  fs::path ws() const { return ws_.path(); }
  e2e::TempDir ws_;
};

// Follows one run through everything it leaves in a workspace, namely environment, receipt,
// history and log, and then runs again, which could not succeed if the first call still held the
// pipeline's lock.
TEST_F(RunToolsWorkspace, AWorkspaceRunIsLockedReceiptedAndLogged) {
  Json doc = runtool_numbers_pipeline(ws() / "out.csv");
  Json result = runtool_ok(runtool_args(doc, ws()));
  ASSERT_EQ(result["status"], "ok") << result.dump();
  // The reverse of a bare run: the workspace given is set in the process environment, and the log
  // root follows from it as <workspace>/logs.
  EXPECT_EQ(runtool_env("SORBEL_WORKSPACE"), ws().string());
  EXPECT_EQ(runtool_env("SORBEL_LOG_DIR"), (ws() / "logs").string());

  auto receipts = runtool_receipts(ws());
  // An ASSERT, because receipts[0] below is out of bounds when the list is empty.
  ASSERT_EQ(receipts.size(), 1u);
  Json receipt = *parse_json_text(e2e::read_text(receipts[0]));
  // The name is reshaped for the run id, "daily orders" becoming "daily-orders", while
  // pipelineName and the history file keep the blank. The "mcp" in the id and in 'trigger' marks
  // the run as one started through this tool.
  EXPECT_TRUE(receipt["runId"].get<std::string>().starts_with("run-mcp-daily-orders-")) << receipt["runId"];
  EXPECT_EQ(receipt["trigger"], "mcp");
  EXPECT_EQ(receipt["state"], "finished");
  EXPECT_EQ(receipt["status"], "ok");
  EXPECT_EQ(receipt["pipelineName"], "daily orders");
  EXPECT_EQ(receipt["pipelinePath"], "(inline)");
  // The history is one JSON array per pipeline, where receipts are one file per run.
  Json history = *parse_json_text(e2e::read_text(ws() / "runs" / "daily orders.json"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["trigger"], "mcp");

  // The lock was let go: the next call runs too. The inline document runs, and the receipt
  // names the path it was given beside it (a file that does not even exist).
  Json again = runtool_args(doc, ws());
  again["path"] = "pipelines/orders.json";
  EXPECT_EQ(runtool_ok(again)["status"], "ok");
  receipts = runtool_receipts(ws());
  ASSERT_EQ(receipts.size(), 2u);
  std::vector<std::string> paths;
  for (const auto& f : receipts) paths.push_back((*parse_json_text(e2e::read_text(f)))["pipelinePath"]);
  // Directory order is unspecified, so the paths are sorted before they are compared; "(" sorts
  // ahead of "p", which gives the expected order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"(inline)", "pipelines/orders.json"}));

  // The run log is where read_run_logs looks for it.
  Json log_args = Json::object();
  log_args["workspace"] = ws().string();
  log_args["pipelineName"] = "daily orders";
  auto logs = read_run_logs_tool(log_args);
  ASSERT_TRUE(logs) << logs.error();
  const Json& read = *logs.value();
  // The writer and the reader work out the folder separately, so this checks that they agree: the
  // log folder is named with the blank, "daily orders", and not with the form used in the run id.
  EXPECT_EQ(read["file"], (ws() / "logs" / "daily orders" / "runtime.log").string());
  // This has to come before the back() calls, which are undefined on an empty array.
  ASSERT_GT(read["lineCount"].get<int>(), 0);
  EXPECT_EQ(read["lineCount"], read["entries"].size());
  EXPECT_TRUE(read["entries"].back().is_object());
  EXPECT_TRUE(read["entries"].back()["run_id"].get<std::string>().starts_with("run-mcp-daily-orders-"));
}

// The same document is run with and without the workspace. The difference in outcome comes from
// the connection file alone: with it, 'pg' resolves to a postgres connection where gen needs an
// HTTP transport.
TEST_F(RunToolsWorkspace, ConnectionFilesAreMergedOnlyIntoAWorkspaceRun) {
  // The node refers to the connection by its file name without the extension, so pg.json is what
  // "pg" means.
  e2e::write_text(ws() / "connections" / "pg.json", R"({"kind": "postgres", "host": "localhost"})");
  Json doc = runtool_numbers_pipeline(ws() / "out.csv");
  doc["nodes"][0]["data"]["properties"]["transportRef"] = "pg";
  auto refused = run_pipeline_tool(runtool_args(doc, ws()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "transportRef 'pg' is kind 'postgres', expected an HTTP transport connection");
  // The refusal comes before the run is recorded as started, so a rejected reference leaves no
  // receipt that would need to be closed.
  EXPECT_TRUE(runtool_receipts(ws()).empty());
  // Without a workspace nothing is merged.
  EXPECT_EQ(runtool_ok(runtool_args(doc))["status"], "ok");
}

// A real sorbel-runner run of the same pipeline holds the lock: the call is refused at once
// and writes no receipt.
TEST_F(RunToolsWorkspace, ARunIsRefusedWhileTheRunnerRunsThePipeline) {
  // The cross join has 3,000,000 x 3,000,000 = 9 x 10^12 row pairs, so the query is certain to be
  // still running when the second call is made.
  e2e::write_text(ws() / "slow.json", R"~({"nodes": [{"id": "slow", "position": {"x": 0, "y": 0},
    "data": {"label": "Slow", "componentId": "code.sql",
             "properties": {"sql": "SELECT sum(a.range * b.range) AS s FROM range(3000000) a, range(3000000) b"}}}],
    "edges": []})~");
  e2e::BackgroundProgram runner(e2e::runner_bin(), {"slow.json", "--duckdb", e2e::duckdb_bin().string()}, ws(),
                                {{"SORBEL_WORKSPACE", std::nullopt}}, ws() / "runner.out", ws() / "runner.err");
  ASSERT_TRUE(runner.started());
  // The receipt is the sign that the runner's run has begun. Without this wait the call below
  // could get to the lock first and then sit in the long query itself.
  ASSERT_TRUE(e2e::wait_until([&] { return runtool_receipts(ws()).size() == 1; }, std::chrono::seconds(30)))
      << e2e::read_text(ws() / "runner.err");

  Json doc = *parse_json_text(e2e::read_text(ws() / "slow.json"));
  // The file has no name, and the refusal shows the lock goes by "slow". An inline document has no
  // file name to take that from, so it is named here to meet the same lock.
  doc["name"] = "slow";
  auto refused = run_pipeline_tool(runtool_args(doc, ws()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "slow is already running in this workspace, so this run was refused rather than started beside it. "
            "Two runs of one pipeline write the same sink and advance the same saved state. Wait for it to "
            "finish, or run it somewhere else.");
  // The one receipt is the runner's own.
  EXPECT_EQ(runtool_receipts(ws()).size(), 1u);
  // The query would not end by itself within the test, so the runner is killed rather than waited
  // for.
  EXPECT_TRUE(runner.signal(SIGKILL));
}

// The pids of the processes whose parent is `parent`, from /proc.
std::vector<pid_t> runtool_children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the numeric entries of /proc are processes. The empty check is needed because all_of is
    // true for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = e2e::read_text(e.path() / "stat");
    // pid (comm) state ppid ...: comm may hold spaces, so the fields start after the last ')'.
    const auto close = stat.rfind(')');
    // A process can end between the listing and the read, and its stat then has no ')' to find; it
    // is skipped.
    if (close == std::string::npos) continue;
    int ppid = -1;
    char state = 0;
    // Example: for "812 (my (x) tool) S 77 ..." the text after the last ')' is " S 77 ...", which
    // reads as state 'S' and parent 77. Both fields have to be read for the entry to count.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// A process that has ended but has not been reaped still has a stat entry, so it does not count as
// gone yet. Callers therefore wait on this check with a time limit.
bool runtool_process_gone(pid_t pid) {
  const std::string stat = e2e::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  return stat.empty();
}

// An agent that goes away in the middle of a long run: the server stops the run, kills its
// DuckDB child, records the run "cancelled" and exits, instead of computing on for nobody.
TEST_F(RunToolsWorkspace, ClosingTheInputDuringARunStopsItAndEndsTheServer) {
  e2e::write_text(ws() / "slow.json", R"~({"nodes": [{"id": "slow", "position": {"x": 0, "y": 0},
    "data": {"label": "Slow", "componentId": "code.sql",
             "properties": {"sql": "SELECT sum(a.range * b.range) AS s FROM range(3000000) a, range(3000000) b"}}}],
    "edges": []})~");
  // Written out by hand as a JSON-RPC request because the real server reads it from its standard
  // input; the nested objects under 'params' come into being on first assignment.
  Json call = Json::object();
  call["jsonrpc"] = "2.0";
  call["id"] = 1;
  call["method"] = "tools/call";
  call["params"]["name"] = "run_pipeline";
  call["params"]["arguments"]["path"] = (ws() / "slow.json").string();
  call["params"]["arguments"]["workspace"] = ws().string();
  call["params"]["arguments"]["duckdb"] = e2e::duckdb_bin().string();

  // Both are filled in by the callback while the server runs and are read after it has ended, so
  // they live outside the lambda and are captured by reference.
  std::vector<pid_t> engine_children;
  std::chrono::steady_clock::time_point closed;
  // The callback feeds the server's input, and the input is closed once the callback returns. That
  // return is the moment the agent goes away, so the callback must not finish before the run is
  // really under way.
  auto server = mcp_test::run_mcp_server_fed(
      [&](auto& write_all) {
        // The newline ends the message; the stdio transport of MCP sends one JSON message per
        // line.
        write_all(json_to_compact(call) + "\n");
        // The run is under way once it has a receipt and the server has a DuckDB child.
        e2e::wait_until(
            [&] {
              if (runtool_receipts(ws()).size() != 1) return false;
              // Cleared on each poll, so that the list holds the children of the latest look and
              // not some that have ended since.
              engine_children.clear();
              // The server is a child of this test process and the engine a child of the server,
              // so two steps down the process tree lead to the engine's pid.
              for (pid_t server_pid : runtool_children_of(::getpid()))
                for (pid_t child : runtool_children_of(server_pid)) engine_children.push_back(child);
              return !engine_children.empty();
            },
            std::chrono::seconds(60));
        // Taken just before the return that closes the input. If the wait above ran out, the code
        // still gets here, and the check on engine_children below reports it.
        closed = std::chrono::steady_clock::now();
      },
      ws());
  const auto after_close = std::chrono::steady_clock::now() - closed;
  ASSERT_FALSE(engine_children.empty()) << server.err;
  // Losing its client is a normal end for the server, so it exits with 0 although a run was cut
  // short.
  EXPECT_EQ(server.code, 0) << server.err;
  // Generous: the query alone would run for hours.
  EXPECT_LT(after_close, std::chrono::seconds(60));
  for (pid_t child : engine_children)
    EXPECT_TRUE(e2e::wait_until([&] { return runtool_process_gone(child); }, std::chrono::seconds(10)))
        << "engine child " << child << " outlived the server";

  auto receipts = runtool_receipts(ws());
  // Still one receipt: the file written at the start was brought up to date, no second one was
  // added for the cancellation.
  ASSERT_EQ(receipts.size(), 1u);
  Json receipt = *parse_json_text(e2e::read_text(receipts[0]));
  // 'state' tells that the run is over and 'status' how it ended. A server that exited without
  // closing the run would leave a receipt that does not say "finished".
  EXPECT_EQ(receipt["state"], "finished") << receipt.dump();
  EXPECT_EQ(receipt["status"], "cancelled") << receipt.dump();
}

// Native steps run inside the server: the real sorbel-mcp runs an xf.jq step.
TEST(RunPipelineServer, RunsANativeStepInTheServerProcess) {
  e2e::TempDir dir;
  // Doubled quotes inside a quoted CSV field stand for single ones, so the doc column holds
  // {"a":41}, and the filter .a + 1 has to give 42.
  e2e::write_text(dir.path() / "in.csv", "id,doc\n1,\"{\"\"a\"\":41}\"\n");
  Json doc = *parse_json_text(R"({"name": "jq", "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
    {"id": "step", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Step", "componentId": "xf.jq", "properties": {"column": "doc", "filter": ".a + 1", "outputColumn": "n"}}}],
    "edges": [{"id": "e1", "source": "src", "target": "step"}]})");
  Json call = Json::object();
  call["jsonrpc"] = "2.0";
  call["id"] = 1;
  call["method"] = "tools/call";
  call["params"]["name"] = "run_pipeline";
  // No workspace and no 'duckdb' argument here: the server gets its binary from SORBEL_DUCKDB_BIN,
  // and in.csv is a relative path, so the server is given the temporary folder to run in.
  call["params"]["arguments"]["pipeline"] = doc;
  call["params"]["arguments"]["target"] = "step";
  auto server = mcp_test::run_mcp_server(json_to_compact(call) + "\n", dir.path(),
                                         {{"SORBEL_DUCKDB_BIN", e2e::duckdb_bin().string()}}, {}, 1);
  ASSERT_EQ(server.code, 0) << server.err;
  // The whole of standard output is parsed as one JSON value, so anything the server or the native
  // step printed besides the single reply would fail here.
  auto reply = parse_json_text(server.out);
  ASSERT_TRUE(reply) << server.out;
  ASSERT_EQ((*reply)["result"]["isError"], false) << server.out;
  // The tool's answer is JSON carried as text inside the reply's content, so it takes a second
  // parse to reach it.
  Json result = *parse_json_text((*reply)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(result["status"], "ok") << result.dump();
  const Json* step = runtool_preview_of(result, "step");
  ASSERT_NE(step, nullptr) << result.dump();
  // The step passes its input columns through and adds the output column at the end, which is why
  // back() below picks the value of n.
  EXPECT_EQ(json_to_compact((*step)["columns"]), R"(["id","doc","n"])");
  EXPECT_EQ((*step)["rows"][0].back(), 42) << (*step)["rows"].dump();
}

// --- read_run_logs ---------------------------------------------------------------------------

Json runlog_args(const fs::path& log_dir, const std::string& name) {
  // Uses 'logDir', so the pipeline's folder is looked for directly under the folder given; with
  // 'workspace' a "logs" level comes in between.
  Json a = Json::object();
  a["logDir"] = log_dir.string();
  a["pipelineName"] = name;
  return a;
}

// `name` becomes part of the googletest test name, which allows letters, digits and underscores
// only; the odd characters belong in `pipeline`. `folder` is the expected folder name.
struct RunLogFolderCase {
  const char* name;
  std::string pipeline, folder;
};
class RunLogFolder : public testing::TestWithParam<RunLogFolderCase> {};

// The folder is the writer's: always one level below the log root.
TEST_P(RunLogFolder, ReadsTheFolderTheWriterUses) {
  e2e::TempDir dir;
  // The log is put into the expected folder directly, so the tool finds it only if it turns the
  // pipeline name into exactly that folder name.
  e2e::write_text(dir.path() / GetParam().folder / "runtime.log", "{\"n\":1}\n");
  auto got = read_run_logs_tool(runlog_args(dir.path(), GetParam().pipeline));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got.value())["file"], (dir.path() / GetParam().folder / "runtime.log").string());
  EXPECT_EQ(json_to_compact((*got.value())["entries"]), R"([{"n":1}])");
}

// Slashes, backslashes and colons become underscores, and blanks and stops are taken off both
// ends: "../x" turns into ".._x" and then "_x", while the stop inside "daily.orders" stays. When
// nothing is left, as with "...", the folder is "pipeline". Other letters and inner blanks are
// kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunLogFolder,
    testing::Values(RunLogFolderCase{"slash", "team/orders", "team_orders"},
                    RunLogFolderCase{"backslash_and_colon", "a\\b:c", "a_b_c"},
                    RunLogFolderCase{"dots_only", "...", "pipeline"},
                    RunLogFolderCase{"blanks_only", "   ", "pipeline"},
                    RunLogFolderCase{"stops_between_blanks", ". . .", "pipeline"},
                    RunLogFolderCase{"two_stops_between_blanks", ". .", "pipeline"},
                    RunLogFolderCase{"outer_stops", " .daily.orders. ", "daily.orders"},
                    RunLogFolderCase{"parent", "../x", "_x"},
                    RunLogFolderCase{"letters_of_other_scripts", "Zürich 東京", "Zürich 東京"}),
    [](const auto& i) { return std::string(i.param.name); });

// `tail` is JSON text and not a number, so that a case can pass a value of the wrong type or
// spelling, such as "\"5\"" or "1e1". `count` is the number of entries expected back.
struct RunLogTailCase {
  const char* name;
  const char* tail;  // JSON text; nullptr: absent
  std::size_t count;
};
class RunLogTail : public testing::TestWithParam<RunLogTailCase> {};

TEST_P(RunLogTail, KeepsTheLastLines) {
  e2e::TempDir dir;
  std::string text;
  // A blank line follows each of the 120 records. Blank lines must not use up the tail: if they
  // did, a tail of 5 would return fewer than five entries.
  for (int i = 1; i <= 120; ++i) text += "{\"i\":" + std::to_string(i) + "}\n\n";
  e2e::write_text(dir.path() / "p" / "runtime.log", text);
  Json args = runlog_args(dir.path(), "p");
  if (GetParam().tail) args["tail"] = *parse_json_text(GetParam().tail);
  auto got = read_run_logs_tool(args);
  ASSERT_TRUE(got) << got.error();
  const Json& r = *got.value();
  EXPECT_EQ(r["lineCount"], GetParam().count);
  ASSERT_EQ(r["entries"].size(), GetParam().count);
  // front() and back() are undefined on an empty array, so the case with a tail of 0 stops at the
  // size checks.
  if (GetParam().count > 0) {
    EXPECT_EQ(r["entries"].back()["i"], 120);
    // The first entry kept is 121 - count: a tail of 5 gives 116..120, and 500 gives all of
    // 1..120. The cast keeps the subtraction in signed arithmetic.
    EXPECT_EQ(r["entries"].front()["i"], 121 - static_cast<int>(GetParam().count));
  }
}

// A tail that is not a plain non-negative integer is treated like an absent one and gives the
// default of 100, not an error. That includes 1e1, which equals 10 but is not written as an
// integer. A tail of 0 is valid, and one past the end returns what there is.
INSTANTIATE_TEST_SUITE_P(Cases, RunLogTail,
                         testing::Values(RunLogTailCase{"absent", nullptr, 100}, RunLogTailCase{"five", "5", 5},
                                         RunLogTailCase{"zero", "0", 0}, RunLogTailCase{"more_than_there_are", "500", 120},
                                         RunLogTailCase{"string", "\"5\"", 100}, RunLogTailCase{"negative", "-1", 100},
                                         RunLogTailCase{"fraction", "2.5", 100}, RunLogTailCase{"exponent", "1e1", 100},
                                         RunLogTailCase{"null", "null", 100}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ReadRunLogs, LinesAreSplitKeptAndParsedAsWritten) {
  e2e::TempDir dir;
  // Eight lines, two of them blank, so six entries. The last has no newline and breaks off in the
  // middle of an object, as a line still being written would.
  const std::string lines = "{\"a\":1}\n   \n\t\n42\n  [1, 2]  \nnot json \n\"text\"\n{\"half\": ";
  e2e::write_text(dir.path() / "lf" / "runtime.log", lines);
  std::string crlf;
  // The same text with \r\n ends. Both files must give identical entries, so the \r has to be
  // removed before a line is judged blank or kept as raw.
  for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  e2e::write_text(dir.path() / "crlf" / "runtime.log", crlf);
  // Any JSON value is an entry, not just objects. A line that does not parse is wrapped as {"raw":
  // ...} with its trailing blank intact, so "not json " is neither lost nor trimmed, and the
  // unfinished last line is treated the same way.
  const std::string want = R"([{"a":1},42,[1,2],{"raw":"not json "},"text",{"raw":"{\"half\": "}])";
  for (const char* name : {"lf", "crlf"}) {
    auto got = read_run_logs_tool(runlog_args(dir.path(), name));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(json_to_compact((*got.value())["entries"]), want) << name;
    EXPECT_EQ((*got.value())["lineCount"], 6) << name;
  }
}

TEST(ReadRunLogs, TheLogRootAndItsErrors) {
  e2e::TempDir dir;
  // The two roots hold different logs for the same pipeline name, so the answer reveals which root
  // was used.
  e2e::write_text(dir.path() / "root" / "p" / "runtime.log", "{}\n");
  e2e::write_text(dir.path() / "ws" / "logs" / "p" / "runtime.log", "{\"from\":\"workspace\"}\n");
  // With both arguments present 'logDir' wins; once it is erased the same call falls back to
  // <workspace>/logs.
  Json args = runlog_args(dir.path() / "root", "p");
  args["workspace"] = (dir.path() / "ws").string();
  EXPECT_EQ((*read_run_logs_tool(args).value())["file"], (dir.path() / "root" / "p" / "runtime.log").string());
  args.erase("logDir");
  EXPECT_EQ(json_to_compact((*read_run_logs_tool(args).value())["entries"]), R"([{"from":"workspace"}])");

  EXPECT_EQ(read_run_logs_tool(Json::object()).error(), "missing 'pipelineName'");
  args = Json::object();
  args["pipelineName"] = "p";
  args["logDir"] = "";
  EXPECT_EQ(read_run_logs_tool(args).error(), "provide 'logDir' or 'workspace'");

  // A missing log fails even when no line is wanted, naming the whole path tried.
  args = runlog_args(dir.path() / "root", "q");
  args["tail"] = 0;
  EXPECT_EQ(read_run_logs_tool(args).error(),
            "read " + (dir.path() / "root" / "q" / "runtime.log").string() + ": No such file or directory");
  // The byte 0xFF cannot occur in UTF-8. Such a log fails as a whole, unlike a line that is merely
  // not JSON, which comes back as a raw entry.
  e2e::write_text(dir.path() / "root" / "bad" / "runtime.log", "{\"a\":\"\xff\"}\n");
  EXPECT_EQ(read_run_logs_tool(runlog_args(dir.path() / "root", "bad")).error(),
            "read " + (dir.path() / "root" / "bad" / "runtime.log").string() + ": stream did not contain valid UTF-8");
  // A directory in the place of the log file gives the system's own error text behind the path.
  fs::create_directories(dir.path() / "root" / "dir" / "runtime.log");
  EXPECT_EQ(read_run_logs_tool(runlog_args(dir.path() / "root", "dir")).error(),
            "read " + (dir.path() / "root" / "dir" / "runtime.log").string() + ": Is a directory");
}

// A log, or its folder, linked out of the log folder is not followed: the tool would read any
// file the link names.
TEST(ReadRunLogs, ALogLinkedOutOfTheLogFolderIsRefused) {
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "outside" / "secret.txt", "{\"private\":true}\n");
  fs::create_directories(dir.path() / "ws" / "logs" / "p");
  // Pipeline p has a real folder whose log file is a link; pipeline q, on the next line, has a
  // folder that is itself a link. Both lead out of the log root in different ways.
  fs::create_symlink(dir.path() / "outside" / "secret.txt", dir.path() / "ws" / "logs" / "p" / "runtime.log");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "ws" / "logs" / "q");
  // Without this file q would fail because no log is there, and the refusal would prove nothing.
  e2e::write_text(dir.path() / "outside" / "runtime.log", "{\"private\":true}\n");
  for (const char* name : {"p", "q"}) {
    Json args = Json::object();
    args["workspace"] = (dir.path() / "ws").string();
    args["pipelineName"] = name;
    auto got = read_run_logs_tool(args);
    ASSERT_FALSE(got.has_value()) << name;
    // The message names the path inside the log folder and not the place the link leads to.
    EXPECT_EQ(got.error(), "read " + (dir.path() / "ws" / "logs" / name / "runtime.log").string() +
                               ": the log lies outside the log folder");
  }
  // A link that stays inside the log folder is read.
  e2e::write_text(dir.path() / "ws" / "logs" / "r" / "old.log", "{\"inside\":true}\n");
  // A relative link target is resolved from the folder of the link, so this one points to
  // logs/r/old.log. What counts is where the link ends, not that the log is a link.
  fs::create_symlink("old.log", dir.path() / "ws" / "logs" / "r" / "runtime.log");
  Json args = Json::object();
  args["workspace"] = (dir.path() / "ws").string();
  args["pipelineName"] = "r";
  ASSERT_TRUE(read_run_logs_tool(args).has_value());
}

// A log past the read window: only whole lines inside the last window come back. With lines of
// exactly 1 MiB the window starts on a line; one byte more per line and it starts inside one,
// which is dropped rather than answered as a broken raw entry.
TEST(ReadRunLogs, ALongLogIsReadFromItsLastWindowInWholeLines) {
  e2e::TempDir dir;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Six more lines than the window can hold, so the start of the file lies outside it in both
  // rounds.
  const std::size_t lines_in_file = kRunLogTailWindowBytes / kMiB + 6;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    std::string text;
    for (std::size_t i = 0; i < lines_in_file; ++i) {
      std::string line = "{\"i\":" + std::to_string(i) + ",\"pad\":\"";
      // The 3 stands for the closing quote, brace and newline, which brings each line to exactly
      // kMiB + extra bytes however many digits its index has.
      line += std::string(kMiB + extra - line.size() - 3, 'x') + "\"}\n";
      text += line;
    }
    const std::string name = "long" + std::to_string(extra);
    e2e::write_text(dir.path() / name / "runtime.log", text);
    Json args = runlog_args(dir.path(), name);
    // The tail must not be smaller than the number of lines in the window, or it would decide the
    // cut instead of the window.
    args["tail"] = 1000;
    auto got = read_run_logs_tool(args);
    ASSERT_TRUE(got) << got.error();
    const Json& entries = (*got.value())["entries"];
    const std::size_t whole = kRunLogTailWindowBytes / kMiB - extra;
    ASSERT_EQ(entries.size(), whole) << name;
    EXPECT_EQ(entries.front()["i"], lines_in_file - whole) << name;
    EXPECT_EQ(entries.back()["i"], lines_in_file - 1) << name;
  }
}

}  // namespace
}  // namespace sorbel::mcp
