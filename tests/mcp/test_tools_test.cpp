// run_tests: the runner's test harness started beside the server, its report handed back as it
// was printed. The harness cases use the real sorbel-runner; the cases about what the tool does
// with odd output use a stand-in shell script in the runner's place, since the real runner
// never prints two documents or ill-formed UTF-8.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/runs/test_tools.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

const char* kRunTestsMixedFile = R"({"pipeline": "../p.json", "cases": [
  {"name": "big orders", "given": {"src": "id,amount\n1,5\n2,30\n"},
   "expect": {"node": "keep", "rows": [{"id": 2, "amount": 30}]}},
  {"name": "too many", "given": {"src": "id,amount\n1,5\n2,30\n"}, "expect": {"node": "keep", "rowCount": 5}}]})";

const char* kRunTestsPassingFile = R"({"pipeline": "../p.json", "cases": [
  {"name": "one", "given": {"src": "id,amount\n1,50\n"}, "expect": {"node": "keep", "rowCount": 1}}]})";

// A workspace with the filter pipeline and its tests.
struct runtests_workspace {
  runtests_workspace() {
    e2e::write_text(dir.path() / "p.json", e2e::kParamFilterPipeline);
    e2e::write_text(dir.path() / "tests" / "m.test.json", kRunTestsMixedFile);
    e2e::write_text(dir.path() / "tests" / "ok.test.json", kRunTestsPassingFile);
  }
  e2e::TempDir dir;
};

RunTestsHost runtests_real_host() { return RunTestsHost{.server_exe = e2e::bin_dir() / "sorbel-mcp"}; }

// The runner's own report for the same call, printed straight to the test.
Json runtests_direct_report(const fs::path& workspace, std::vector<std::string> paths) {
  paths.insert(paths.begin(), {"test", "--json"});
  auto r = e2e::run_runner(paths, workspace, {{"SORBEL_DUCKDB_BIN", e2e::duckdb_bin().string()}});
  auto report = parse_json_text(r.out);
  EXPECT_TRUE(report) << r.out << r.err;
  return report ? *report : Json();
}

TEST(RunTestsTool, HandsBackTheRunnersReportWhetherCasesPassOrFail) {
  runtests_workspace ws;
  Json args = {{"workspace", ws.dir.path().string()}, {"duckdb", e2e::duckdb_bin().string()}};
  auto failing = run_tests_with(args, runtests_real_host());
  ASSERT_TRUE(failing) << failing.error();
  // Same members in the same order: the tool passes the value on as printed.
  EXPECT_EQ(json_to_compact(*failing.value()), json_to_compact(runtests_direct_report(ws.dir.path(), {})));
  EXPECT_EQ((*failing.value())["ok"], false);
  EXPECT_EQ((*failing.value())["passed"], 2);

  // Relative paths are the workspace's, since the runner works there.
  args["paths"] = Json::array({"tests/ok.test.json"});
  auto passing = run_tests_with(args, runtests_real_host());
  ASSERT_TRUE(passing) << passing.error();
  EXPECT_EQ(json_to_compact(*passing.value()),
            json_to_compact(runtests_direct_report(ws.dir.path(), {"tests/ok.test.json"})));
  EXPECT_EQ((*passing.value())["ok"], true);
}

TEST(RunTestsTool, TheServerAnswersTheNextRequestAfterTheHarness) {
  // The runner gets an empty input, never the server's: the ping after the call is still read
  // and answered by the server.
  runtests_workspace ws;
  Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "run_tests"}, {"arguments", {{"workspace", ws.dir.path().string()},
                                                                 {"paths", Json::array({"tests/ok.test.json"})}}}}}};
  auto r = mcp_test::run_mcp_server(json_to_compact(call) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n",
                                    ws.dir.path(), {{"SORBEL_DUCKDB_BIN", e2e::duckdb_bin().string()}});
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = e2e::lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto reply = parse_json_text(lines[0]);
  ASSERT_TRUE(reply) << lines[0];
  EXPECT_EQ((*reply)["result"]["isError"], false) << lines[0];
  auto report = parse_json_text((*reply)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["passed"], 1);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(r.err, "");
}

// A folder holding a stand-in server program and, beside it, a stand-in runner whose body is
// `script`; the runner writes what it was started with into `seen` beside it.
struct runtests_fake {
  explicit runtests_fake(const std::string& script) {
    fs::path runner = dir.path() / "sorbel-runner";
    e2e::write_text(runner, "#!/bin/sh\n"
                            "{ pwd -P; printf '%s|' \"$@\"; echo; echo \"${SORBEL_DUCKDB_BIN-unset}\"; } > '" +
                                (dir.path() / "seen").string() + "'\n" + script + "\n");
    ::chmod(runner.c_str(), 0755);
  }
  RunTestsHost host(std::chrono::seconds limit = kRunTestsTimeLimit) const {
    return RunTestsHost{.server_exe = dir.path() / "sorbel-mcp", .time_limit = limit};
  }
  std::vector<std::string> seen() const { return e2e::lines_of(e2e::read_text(dir.path() / "seen")); }
  e2e::TempDir dir;
};

struct RunTestsOutputCase {
  std::string name;
  std::string script;
  std::string result;  // the compact result value, or
  std::string error;   // the error text
};

class RunTestsOutput : public testing::TestWithParam<RunTestsOutputCase> {};

TEST_P(RunTestsOutput, IsTheReportOrNothingReadable) {
  runtests_fake fake(GetParam().script);
  auto outcome = run_tests_with(Json::object(), fake.host());
  if (!GetParam().result.empty()) {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(json_to_compact(*outcome.value()), GetParam().result);
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTestsOutput,
    testing::Values(
        RunTestsOutputCase{"padded_report_of_a_failed_run", R"(printf '\n  {"b":1,"a":[true]}  \n\n'; exit 1)",
                           R"({"b":1,"a":[true]})", ""},
        RunTestsOutputCase{"a_string_is_a_value_too", R"(echo '"done"')", R"("done")", ""},
        RunTestsOutputCase{"two_documents", R"(echo '{"a":1}{"b":2}')", "",
                           "the test harness returned nothing readable (exit 0): "},
        RunTestsOutputCase{"document_then_text", R"(echo '{"a":1}'; echo done; echo '  warn  ' >&2)", "",
                           "the test harness returned nothing readable (exit 0): warn"},
        RunTestsOutputCase{"nothing_and_a_complaint", R"(printf '  no tests here \n' >&2; exit 2)", "",
                           "the test harness returned nothing readable (exit 2): no tests here"},
        RunTestsOutputCase{"nothing_at_all", "exit 2", "", "the test harness returned nothing readable (exit 2): "},
        RunTestsOutputCase{"ill_formed_utf8_in_the_complaint", R"(printf 'bad \377\376 bytes' >&2; exit 2)", "",
                           "the test harness returned nothing readable (exit 2): bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
        RunTestsOutputCase{"killed_by_a_signal", "kill -9 $$", "",
                           "the test harness returned nothing readable (exit 137): "}),
    [](const auto& info) { return info.param.name; });

TEST(RunTestsTool, PassesPathsWorkspaceAndDuckdbAsGiven) {
  runtests_fake fake("echo '{}'");
  e2e::TempDir workspace;
  Json args = {{"workspace", workspace.path().string()},
               {"paths", Json::array({"b.test.json", 5, nullptr, "a b.test.json", "--update-golden"})},
               {"duckdb", ""}};
  ASSERT_TRUE(run_tests_with(args, fake.host()));
  EXPECT_EQ(fake.seen(), (std::vector<std::string>{fs::canonical(workspace.path()).string(),
                                                   "test|--json|b.test.json|a b.test.json|./--update-golden|", ""}));

  // Without them: the server's own folder of work, no file arguments, the server's SORBEL_DUCKDB_BIN.
  const char* own = std::getenv("SORBEL_DUCKDB_BIN");
  for (Json paths : {Json("a.test.json"), Json::array(), Json(nullptr)}) {
    ASSERT_TRUE(run_tests_with(Json{{"paths", paths}, {"duckdb", 5}, {"workspace", false}}, fake.host()));
    EXPECT_EQ(fake.seen(), (std::vector<std::string>{fs::canonical(fs::current_path()).string(), "test|--json|",
                                                     own ? own : "unset"}))
        << paths;
  }
}

TEST(RunTestsTool, RefusesWhatTheRunnerCannotBeStartedWith) {
  runtests_fake fake("echo '{}'");
  const std::string runner = (fake.dir.path() / "sorbel-runner").string();
  EXPECT_EQ(run_tests_with(Json{{"paths", Json::array({std::string("a\0b", 3)})}}, fake.host()).error(),
            "'paths' holds a NUL character, which a command line cannot carry");
  EXPECT_EQ(run_tests_with(Json{{"workspace", (fake.dir.path() / "none").string()}}, fake.host()).error(),
            "running " + runner + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(fake.dir.path() / "seen"));

  auto start = std::chrono::steady_clock::now();
  auto slow = runtests_fake("sleep 30");
  EXPECT_EQ(run_tests_with(Json::object(), slow.host(std::chrono::seconds(1))).error(),
            "running " + (slow.dir.path() / "sorbel-runner").string() + ": stopped after 1 seconds without finishing");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(RunTestsTool, LooksForTheRunnerBesideTheServerOnly) {
  e2e::TempDir empty;
  const std::string tail =
      " The MCP server runs the test harness rather than carrying its own copy, so the two cannot disagree about "
      "what a case means.";
  // A runner on PATH or in SORBEL_RUNNER_BIN is another build's: it is not taken.
  ::setenv("SORBEL_RUNNER_BIN", e2e::runner_bin().c_str(), 1);
  auto outcome = run_tests_with(Json::object(), RunTestsHost{.server_exe = empty.path() / "sorbel-mcp"});
  ::unsetenv("SORBEL_RUNNER_BIN");
  EXPECT_EQ(outcome.error(), "sorbel-runner not found next to " + (empty.path() / "sorbel-mcp").string() + "." + tail);
  EXPECT_EQ(run_tests_with(Json::object(), RunTestsHost{.server_exe = fs::path("sorbel-mcp")}).error(),
            "sorbel-runner not found next to sorbel-mcp." + tail);
  EXPECT_EQ(run_tests_with(Json::object(), RunTestsHost{.server_exe = std::unexpected(std::string("gone"))}).error(),
            "locating this executable: gone");
}

}  // namespace
}  // namespace sorbel::mcp
