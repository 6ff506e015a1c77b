// `components conform` as a user runs it: the suite over a stand-in Python component, its table
// and JSON forms, and the exit codes 0, 1 and 2.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/conformance_components.h"

namespace sorbel::e2e {
namespace {

using testing_util::filter_ports;
using testing_util::install_conformance_component;
using testing_util::source_ports;

// Each test runs the real runner in a fresh temporary workspace and compares its exit code,
// standard output and standard error. The first two tests install a component there before the
// run, since the command looks it up in the workspace; the third installs nothing and expects
// refusals. The order of the ten cases is part of what is checked: the table is read by line
// number and the JSON report by array index, so a new or moved case shifts both.
constexpr const char* kConformUsageLine =
    "usage: sorbel-runner components conform <component-id> [--workspace DIR] [--json]\n";

TEST(ConformCommand, AFilterWithAnInputPassesEveryCaseAsATable) {
  TempDir ws;
  install_conformance_component(ws.path(), "filter", "ext.filter", {}, duckdb_bin(), filter_ports());
  auto r = run_runner({"components", "conform", "ext.filter"}, ws.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  // One heading, ten cases, a blank line and the total make 13. The assertion ends the test here
  // on another count, so the indexing below stays in range.
  ASSERT_EQ(lines.size(), 13u) << r.out;
  EXPECT_EQ(lines[0], "conformance: ext.filter (0.3.1)");
  EXPECT_EQ(lines[1], "  pass         schema validation    id, version and runtime.command are declared; 1 input(s), 1 output(s)");
  EXPECT_EQ(lines[2], "  pass         initialize           answered without doing the work");
  EXPECT_EQ(lines[3], "  pass         interchange          declares parquet; this host would use parquet");
  EXPECT_EQ(lines[4], "  pass         empty typed input    zero rows in, zero rows out, with a readable schema");
  // The elapsed time differs from run to run, so any digits with one decimal pass. regex_match has
  // to cover the whole line, which keeps both row counts exact.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(  pass         large batch          200000 rows in, 200000 out, in \d+\.\ds)")))
      << lines[5];
  // Only the start is compared, up to the slash that opens the path.
  EXPECT_TRUE(lines[6].starts_with("  pass         crash cleanup        failed cleanly: input /")) << lines[6];
  EXPECT_EQ(lines[7], "  pass         secret redaction     the request carries property values and paths, no credentials");
  EXPECT_EQ(lines[8], "  pass         cancellation         killed after 30s; the host enforces this bound");
  EXPECT_EQ(lines[9], "  pass         reject output        wrote 2 rejected row(s) the host can read");
  EXPECT_EQ(lines[10], "  pass         artifact lineage     1 artifact(s) exist and hash as declared (4 byte(s))");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[12], "10 case(s), 0 failed");
  EXPECT_TRUE(fs::is_regular_file(ws.path() / ".sorbel/conformance/big-in.parquet"));
}

TEST(ConformCommand, ASourceWithoutInputsAsJsonFailsOnItsMissingTimeout) {
  TempDir ws;
  nlohmann::ordered_json extra = source_ports();
  // A timeout of zero is reported as "no timeout declared", which fails the cancellation case.
  // That single FAIL is enough for exit code 1 and "ok": false.
  extra["timeoutSecs"] = 0;
  install_conformance_component(ws.path(), "source", "ext.source", {}, duckdb_bin(), extra);
  // Flags before the id, and the workspace given from another folder.
  auto r = run_runner({"components", "conform", "--json", "--workspace", ws.path().string(), "ext.source"}, "/");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // parse throws on anything but whitespace after the object, so a stray log line on standard
  // output would fail the test.
  const auto doc = nlohmann::ordered_json::parse(r.out);  // the JSON object is all there is
  EXPECT_EQ(doc["component"], "ext.source");
  EXPECT_EQ(doc["ok"], false);
  std::vector<std::string> verdicts;
  for (const auto& c : doc["cases"]) verdicts.push_back(c["case"].get<std::string>() + "=" + c["verdict"].get<std::string>());
  EXPECT_EQ(verdicts, (std::vector<std::string>{"schema validation=pass", "initialize=pass", "interchange=pass",
                                                "empty typed input=n/a", "large batch=n/a", "crash cleanup=n/a",
                                                "secret redaction=pass", "cancellation=FAIL", "reject output=n/a",
                                                "artifact lineage=pass"}));
  // Index 7 is cancellation and index 3 is empty typed input, as the list above has just
  // confirmed.
  EXPECT_EQ(doc["cases"][7]["detail"], "no timeout declared");
  EXPECT_EQ(doc["cases"][3]["detail"], "a source has no input to be empty");
  // Parsing discards layout, so the raw text is compared for its two-space indentation and its
  // leading keys.
  EXPECT_TRUE(r.out.starts_with("{\n  \"component\": \"ext.source\",\n  \"ok\": false,\n  \"cases\": [\n    {\n"));
}

TEST(ConformCommand, UsageErrorsAndUnknownComponentsExitTwo) {
  TempDir ws;
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // The messages repeat the workspace as it was given: "." by default, "elsewhere" for the last
  // row.
  for (const Row& row : {
           Row{{"components", "conform"}, kConformUsageLine},
           Row{{"components", "conform", "--json"}, kConformUsageLine},
           Row{{"components", "conform", "ext.a", "--fast"},
               std::string("sorbel-runner components conform: unknown argument --fast\n") + kConformUsageLine},
           Row{{"components", "conform", "ext.a", "ext.b"},
               std::string("sorbel-runner components conform: unknown argument ext.b\n") + kConformUsageLine},
           Row{{"components", "conform", "ext.nope"}, "sorbel-runner components conform: ext.nope is not installed in .\n"},
           Row{{"components", "conform", "ext.nope", "--workspace", "elsewhere"},
               "sorbel-runner components conform: ext.nope is not installed in elsewhere\n"},
       }) {
    auto r = run_runner(row.args, ws.path());
    EXPECT_EQ(r.code, 2) << row.args.back();
    EXPECT_EQ(r.err, row.err) << row.args.back();
    EXPECT_EQ(r.out, "") << row.args.back();
  }
  // The rows share one workspace, so a single check after the loop covers all six.
  EXPECT_FALSE(fs::exists(ws.path() / ".sorbel"));
}

}  // namespace
}  // namespace sorbel::e2e
