// `sorbel-runner test` run as a user runs it: test files in a workspace, reports read back by
// the tools CI systems use.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using Json = nlohmann::ordered_json;

// A case that passes and one that fails, against kParamFilterPipeline ("keep" keeps amounts of
// at least 20).
const char* kMixedTestFile = R"({"pipeline": "../p.json", "cases": [
  {"name": "big orders", "given": {"src": "id,amount\n1,5\n2,30\n"},
   "expect": {"node": "keep", "rows": [{"id": 2, "amount": 30}]}},
  {"name": "too many", "given": {"src": "id,amount\n1,5\n2,30\n"}, "expect": {"node": "keep", "rowCount": 5}}]})";

// The one row has an amount of 50, above the filter's minimum of 20, so "keep" gives 1 row:
// expecting 1 passes and expecting 2 fails. The pipeline path is resolved from the test file's own
// folder, so `../p.json` fits a file directly under tests.
std::string single_case_file(const std::string& name, bool passes) {
  return R"({"pipeline": "../p.json", "cases": [{"name": ")" + name +
         R"(", "given": {"src": "id,amount\n1,50\n"}, "expect": {"node": "keep", "rowCount": )" +
         (passes ? "1" : "2") + "}}]}";
}

// Each test gets a workspace with p.json at its root and puts its test files under tests. The
// runner starts in that root, which is why the paths in the expected messages are relative.
class TestCommandWorkspace : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.path() / "p.json", kParamFilterPipeline);
    // The folder is made up front because the checks with fs::is_empty would throw if it did not
    // exist.
    fs::create_directories(tmp());
  }
  // The runner's temporary folder: private to the test, so the scratch folder can be watched.
  fs::path tmp() const { return dir_.path() / "tmp"; }
  // The arguments are taken by value so that the subcommand can be put in front of them.
  ProcResult test(std::vector<std::string> args) {
    args.insert(args.begin(), "test");
    return run_runner(args, dir_.path(), {{"TMPDIR", tmp().string()}});
  }
  TempDir dir_;
};

// `name` becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores. `err` is the whole of standard error, not a part of it.
struct ArgumentCase {
  std::string name;
  std::vector<std::string> args;
  std::string err;
};

// The parameter comes in through WithParamInterface because the fixture is already a
// testing::Test; deriving from TestWithParam as well would bring in that base twice.
class TestCommandArguments : public TestCommandWorkspace, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(TestCommandArguments, RefuseBeforeReadingAnyFile) {
  // A test file that would fail to load shows that none was read.
  write_text(dir_.path() / "tests/a.test.json", "not json");
  auto r = test(GetParam().args);
  // The command's exit codes, as these tests pin them: 0 when every case passed, 1 when a case
  // failed, 2 when the command could not do its work, as with refused arguments, a file that does
  // not load, or a stop.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
}

// Shared by two cases, one with --update-golden first and one with it last, so the refusal does
// not depend on the order of the flags.
const std::string kGoldenRefusal =
    "sorbel-runner test: --update-golden records goldens and prints no report; run it without --json and --format\n";

// Formats are matched with their case, so JSON in capitals is unknown. A lone dash is refused as a
// flag instead of being read as a path or as standard input.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TestCommandArguments,
    testing::Values(
        ArgumentCase{"golden_with_json", {"--update-golden", "--json"}, kGoldenRefusal},
        ArgumentCase{"golden_with_format", {"--format", "junit", "--update-golden"}, kGoldenRefusal},
        ArgumentCase{"format_last", {"--format"}, "sorbel-runner test: --format needs json, junit or sarif\n"},
        ArgumentCase{"format_xml", {"--format", "xml"}, "sorbel-runner test: unknown --format xml. Use json, junit or sarif.\n"},
        ArgumentCase{"format_in_capitals", {"--format", "JSON"},
                     "sorbel-runner test: unknown --format JSON. Use json, junit or sarif.\n"},
        ArgumentCase{"unknown_flag", {"--verbose"}, "sorbel-runner test: unknown flag --verbose\n"},
        ArgumentCase{"lone_dash", {"-"}, "sorbel-runner test: unknown flag -\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TestCommandWorkspace, NothingToRun) {
  const std::string nothing = "sorbel-runner test: nothing given and no *.test.json under ./tests\n";
  auto none = test({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, nothing);
  // Neither file counts: the first lacks the .test.json ending and the second lies in a subfolder,
  // which the search does not enter. The refusal is the same as when there is no tests folder at
  // all.
  write_text(dir_.path() / "tests/notes.json", "{}");
  write_text(dir_.path() / "tests/sub/c.test.json", single_case_file("c", true));
  auto only_others = test({});
  EXPECT_EQ(only_others.code, 2);
  EXPECT_EQ(only_others.err, nothing);
}

TEST_F(TestCommandWorkspace, FindsTestFilesInOrderAndSummarises) {
  // b is written before a, so the order of the output comes from the names and not from when the
  // files were made.
  write_text(dir_.path() / "tests/b.test.json", single_case_file("b", true));
  write_text(dir_.path() / "tests/a.test.json", single_case_file("a", true));
  write_text(dir_.path() / "tests/notes.json", "{}");
  write_text(dir_.path() / "tests/sub/c.test.json", single_case_file("c", true));
  auto r = test({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  ok    a\n  ok    b\n2 passed, 0 failed\n");
  EXPECT_EQ(r.err, "");
  // The scratch folder has gone with the command.
  EXPECT_TRUE(fs::is_empty(tmp()));

  // Paths given run in the order given.
  auto given = test({"tests/b.test.json", "tests/a.test.json"});
  EXPECT_EQ(given.out, "  ok    b\n  ok    a\n2 passed, 0 failed\n");
}

// --workspace fills the cases from that workspace (its context variables here), as a run's does,
// and finds the test files under its tests folder; it was refused as an unknown flag.
TEST_F(TestCommandWorkspace, AGivenWorkspaceFillsTheCasesAndHoldsTheTests) {
  const fs::path ws = dir_.path() / "ws";
  write_text(ws / "repository.json", R"([{"type": "context", "id": "limits"}])");
  write_text(ws / "contexts" / "limits.json", R"({"variables": [{"key": "cutoff", "value": "40"}]})");
  std::string pipeline = kParamFilterPipeline;
  // The 6 is the length of `${min}`. Should the shared pipeline stop using that text, find returns
  // npos and replace throws, so the test cannot go on with an unchanged predicate.
  pipeline.replace(pipeline.find("${min}"), 6, "${cutoff}");
  write_text(ws / "pipelines" / "p.json", pipeline);
  // The workspace's cutoff of 40 lies between the two amounts, 30 and 50, so only the second row
  // is kept. The filter's usual minimum of 20 would have kept both.
  write_text(ws / "tests" / "a.test.json", R"({"pipeline": "../pipelines/p.json", "cases": [
    {"name": "cutoff from the workspace", "given": {"src": "id,amount\n1,30\n2,50\n"},
     "expect": {"node": "keep", "rows": [{"id": 2, "amount": 50}]}}]})");
  auto r = test({"--workspace", "ws"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "  ok    cutoff from the workspace\n1 passed, 0 failed\n");
  // The same file without the workspace has no context variable to fill the predicate.
  auto without = test({"ws/tests/a.test.json"});
  // The file itself loads, so the missing variable fails the case, code 1, and does not end the
  // command with code 2.
  EXPECT_EQ(without.code, 1) << without.out << without.err;
  auto bare = test({"--workspace"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "sorbel-runner test: --workspace needs a folder\n");
}

TEST_F(TestCommandWorkspace, AFailedCaseIsPrintedAndCounted) {
  write_text(dir_.path() / "tests/m.test.json", kMixedTestFile);
  auto r = test({});
  EXPECT_EQ(r.code, 1) << r.err;
  // Of the amounts 5 and 30 only 30 reaches the minimum of 20, so "keep" gives one row where the
  // second case expects five. The reason is indented under the case it belongs to.
  EXPECT_EQ(r.out, "  ok    big orders\n  FAIL  too many\n        rowCount: expected 5, got 1\n1 passed, 1 failed\n");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// What a failing case says points at the mistake: a fixture of another format than its source
// reads is named with the source, and an integer expected where a number with a fraction came
// says which rule told them apart.
TEST_F(TestCommandWorkspace, FailuresNameTheFixtureAndTheKindOfNumber) {
  // The CSV file holds one row, the count the first case expects, so that case can fail only
  // because of the format.
  write_text(dir_.path() / "tests/orders.csv", "id,amount\n1,30\n");
  write_text(dir_.path() / "j.json", R"({"nodes": [
    {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "In", "componentId": "src.json", "properties": {"path": "in.json"}}},
    {"id": "half", "position": {"x": 1, "y": 0}, "data": {"label": "Half", "componentId": "code.sql",
     "properties": {"sql": "SELECT id, amount / 2 AS half FROM input"}}}],
    "edges": [{"id": "e1", "source": "src", "target": "half"}]})");
  // DuckDB's `/` gives a floating-point result for integers too, so 30 / 2 arrives as 15.0 and
  // does not equal the integer 15 under the default comparison.
  write_text(dir_.path() / "tests/j.test.json", R"({"pipeline": "../j.json", "cases": [
    {"name": "csv for json", "given": {"src": "orders.csv"}, "expect": {"node": "src", "rowCount": 1}},
    {"name": "fifteen", "given": {"src": "[{\"id\": 1, \"amount\": 30}]"},
     "expect": {"node": "half", "rows": [{"id": 1, "half": 15}]}}]})");
  auto r = test({"tests/j.test.json"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "  FAIL  csv for json\n"
            "        the fixture given to src (orders.csv) holds CSV, but src is a src.json, which reads JSON: give it "
            "the rows as JSON (a .json or .jsonl file, or inline as a JSON array)\n"
            "  FAIL  fifteen\n"
            "        row 1, half: expected 15 (integer), got 15.0 (number with a fraction); the check tells an "
            "integer from a number with a fraction: write the expected value as 15.0, or give the case "
            "\"tolerance\": 0 to compare numbers by value\n"
            "0 passed, 2 failed\n");
}

TEST_F(TestCommandWorkspace, AFileThatDoesNotLoadEndsTheCommandWithoutASummary) {
  write_text(dir_.path() / "tests/a.test.json", single_case_file("a", true));
  // The file is valid JSON but has no cases. It sorts after a.test.json, so one file has already
  // run when loading fails.
  write_text(dir_.path() / "tests/b.test.json", R"({"pipeline": "../p.json"})");
  auto r = test({});
  EXPECT_EQ(r.code, 2);
  // Files are loaded one after another as their turn comes, so the line for "a" is out before
  // b.test.json is refused. No totals follow, since they would describe only part of the tests.
  EXPECT_EQ(r.out, "  ok    a\n");
  EXPECT_EQ(r.err, "sorbel-runner test: tests/b.test.json: needs a \"cases\" array\n");
  EXPECT_TRUE(fs::is_empty(tmp()));

  auto unreadable = test({"tests/none.test.json"});
  EXPECT_EQ(unreadable.code, 2);
  // Only the start is compared, because the reason after the colon is left open.
  EXPECT_TRUE(unreadable.err.starts_with("sorbel-runner test: cannot read tests/none.test.json: ")) << unreadable.err;
}

TEST_F(TestCommandWorkspace, JsonReport) {
  write_text(dir_.path() / "tests/m.test.json", kMixedTestFile);
  auto r = test({"--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  // Json is the ordered variant, which keeps members as they were printed. With plain
  // nlohmann::json they would be sorted by name, and the list below could not check their order.
  Json report = Json::parse(r.out);
  std::vector<std::string> members;
  for (const auto& [name, value] : report.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "command", "ok", "checked", "failed",
                                                "findings", "passed", "results"}));
  EXPECT_EQ(report["command"], "test");
  EXPECT_EQ(report["passed"], 1);
  // The message's node ends in `(keep)"`, whose `)"` would close a plain raw string, hence the `~`
  // delimiter. Index 1 is the failing case, the second in the file.
  EXPECT_EQ(report["findings"][1], Json::parse(R"~({"file": "tests/m.test.json", "rule": "assert", "ok": false,
      "message": "rowCount: expected 5, got 1", "node": "too many (keep)"})~"));
  // The pipeline is reported as the test file's folder joined with the path written in the file,
  // without resolving the `..`.
  EXPECT_EQ(report["results"][1], Json::parse(R"({"suite": "tests/m.test.json", "pipeline": "tests/../p.json",
      "test": "too many", "node": "keep", "status": "fail", "assertion": "rowCount: expected 5, got 1"})"));
  EXPECT_EQ(report["results"][0]["assertion"], nullptr);

  // --json together with --format json gives the same report as --json alone.
  auto both = test({"--json", "--format", "json"});
  EXPECT_EQ(both.out, r.out);
  // Without --json the per-case lines go to standard error, leaving the report readable.
  auto format_only = test({"--format", "json"});
  EXPECT_EQ(format_only.out, r.out);
  EXPECT_EQ(format_only.err, "  ok    big orders\n  FAIL  too many\n        rowCount: expected 5, got 1\n");
}

// Missing tools fail the test instead of skipping it, so the schema check cannot drop out
// unnoticed. ADD_FAILURE is used because an ASSERT cannot return from a function that has a
// result; the path is returned either way.
fs::path report_tools() {
  const fs::path tools = fs::path(SORBEL_SOURCE_DIR) / "third_party" / "test-tools";
  if (!fs::exists(tools / "node_modules" / ".bin" / "ajv") || !fs::exists(tools / "sarif-2.1.0.json"))
    ADD_FAILURE() << "the report readers are missing from " << tools << ": run scripts/setup.sh";
  return tools;
}

TEST_F(TestCommandWorkspace, JunitReportAloneOnStandardOutput) {
  write_text(dir_.path() / "tests/m.test.json", kMixedTestFile);
  auto r = test({"--format", "junit"});
  EXPECT_EQ(r.code, 1);
  // The per-case lines go to standard error, so `> report.xml` keeps a valid document.
  EXPECT_EQ(r.err, "  ok    big orders\n  FAIL  too many\n        rowCount: expected 5, got 1\n");
  ASSERT_TRUE(r.out.starts_with("<?xml")) << r.out;
  const fs::path report = dir_.path() / "report.xml";
  write_text(report, r.out);

  // xmllint checks only that the document is well formed; the Python reader after it checks that
  // the names and results can be read back.
  auto lint = run_program("/usr/bin/xmllint", {"--noout", report.string()}, dir_.path());
  EXPECT_EQ(lint.code, 0) << lint.err;
  // The script prints one line per case. A passed case has an empty result list, so the condition
  // is tested before the first result's message is taken.
  const char* read_back = R"(import sys, junitparser
xml = junitparser.JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    for case in suite:
        print(case.name, '|', 'failed: ' + case.result[0].message if case.result else 'passed')
)";
  auto parsed = run_program("/usr/bin/python3", {"-c", read_back, report.string()}, dir_.path());
  EXPECT_EQ(parsed.code, 0) << parsed.err;
  EXPECT_EQ(parsed.out,
            "tests/m.test.json :: big orders (keep) | passed\n"
            "tests/m.test.json :: too many (keep) | failed: rowCount: expected 5, got 1\n");

  // With --json the report still comes alone.
  auto quiet = test({"--json", "--format", "junit"});
  EXPECT_EQ(quiet.out, r.out);
  // Adding --json also silences the per-case lines, which --format junit alone sends to standard
  // error.
  EXPECT_EQ(quiet.err, "");
}

TEST_F(TestCommandWorkspace, SarifReportValidatesAgainstTheSchema) {
  write_text(dir_.path() / "tests/m.test.json", kMixedTestFile);
  auto r = test({"--format", "sarif"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "  ok    big orders\n  FAIL  too many\n        rowCount: expected 5, got 1\n");
  Json log = Json::parse(r.out);
  ASSERT_EQ(log["runs"][0]["results"].size(), 1u);  // passed cases are not results
  EXPECT_EQ(log["runs"][0]["results"][0]["message"]["text"], "rowCount: expected 5, got 1");

  const fs::path tools = report_tools();
  const fs::path report = dir_.path() / "report.json";
  write_text(report, r.out);
  // ajv runs inside the tools folder so that the schema's bare file name is found there; the
  // report is therefore given by its full path in the test's own folder.
  auto valid = run_program(tools / "node_modules" / ".bin" / "ajv",
                           {"validate", "--spec=draft2020", "-c", "ajv-formats", "-s", "sarif-2.1.0.json", "-d",
                            report.string()},
                           tools);
  EXPECT_EQ(valid.code, 0) << valid.out << valid.err;
}

TEST_F(TestCommandWorkspace, GoldenModeRecordsRows) {
  // "same" holds the rows the node produces, written in this file's own layout; "skip" asserts
  // no rows; "gone" names a node the pipeline lacks.
  const std::string unchanged = R"({"pipeline": "../p.json",
   "cases": [{"name": "same", "given": {"src": "id,amount\n1,50\n"},
              "expect": {"node": "keep", "rows": [{"id": 1, "amount": 50}]}}]}
)";
  write_text(dir_.path() / "tests/a.test.json", unchanged);
  write_text(dir_.path() / "orders.csv", "id,amount\n1,50\n");
  // Besides the three outcomes, the file carries two things a rewrite must keep: "note", which no
  // case uses, and the order "rows" before "node" in the expectation of "new".
  write_text(dir_.path() / "tests/b.test.json", R"({"pipeline": "../p.json", "note": "kept",
   "cases": [{"name": "skip", "expect": {"node": "keep", "rowCount": 1}},
             {"name": "new", "given": {"src": "id,amount\n1,5\n2,30\n3,40\n"}, "expect": {"rows": [], "node": "keep"}},
             {"name": "gone", "expect": {"node": "ghost", "rows": []}}]})");
  auto r = test({"--update-golden"});
  // One failed golden makes the exit code 1, but the other cases are still handled and written.
  EXPECT_EQ(r.code, 1) << r.err;
  // In the first line "same" appears twice: first as the outcome, then as the name of the case.
  EXPECT_EQ(r.out, "  same  same\n  skip  skip (asserts no rows)\n  wrote new\n  FAIL  gone\n"
                   "        no node 'ghost' in this pipeline\n1 golden(s) written, 1 unchanged, 1 failed\n");
  // Comparing the text, and not the parsed JSON, shows that a file with nothing new is left alone:
  // saving it again would have changed its layout.
  EXPECT_EQ(read_text(dir_.path() / "tests/a.test.json"), unchanged);
  // A file with a changed golden is written again as a whole, indented by two spaces with its keys
  // in their old order. Amounts 30 and 40 pass the minimum of 20 and 5 does not, so "new" gets two
  // rows. The failed "gone" keeps its empty rows.
  EXPECT_EQ(read_text(dir_.path() / "tests/b.test.json"), R"({
  "pipeline": "../p.json",
  "note": "kept",
  "cases": [
    {
      "name": "skip",
      "expect": {
        "node": "keep",
        "rowCount": 1
      }
    },
    {
      "name": "new",
      "given": {
        "src": "id,amount\n1,5\n2,30\n3,40\n"
      },
      "expect": {
        "rows": [
          {
            "id": 2,
            "amount": 30
          },
          {
            "id": 3,
            "amount": 40
          }
        ],
        "node": "keep"
      }
    },
    {
      "name": "gone",
      "expect": {
        "node": "ghost",
        "rows": []
      }
    }
  ]
}
)");
  // The recorded goldens now pass.
  auto check = test({"tests/b.test.json"});
  EXPECT_EQ(check.out, "  ok    skip\n  ok    new\n  FAIL  gone\n        no node 'ghost' in this pipeline\n2 passed, 1 failed\n");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// What a test file's author mistyped is said, with the key, file or node meant, instead of the
// case quietly testing something else.
TEST_F(TestCommandWorkspace, MistakesInATestFileAreNamedWithWhatWasMeant) {
  write_text(dir_.path() / "tests/orders.csv", "id,amount\n1,50\n");
  // `code` also says where the message is expected. A mistake found while loading the file gives 2
  // and goes to standard error; one found when the case runs gives 1 and appears under the case on
  // standard output.
  struct Mistake {
    std::string name, test_case;
    int code;
    std::string said;  // standard error (code 2) or the case's failure line (code 1)
  };
  // A near miss such as "unordred", "ordres.csv" or "kep" gets a suggestion. "parameters"
  // resembles no key of a case, so its message lists the keys and explains which parameter values
  // a case uses.
  const std::vector<Mistake> mistakes = {
      {"case_key", R"({"name": "c", "parameters": {"min": "1"}, "expect": {"node": "keep", "rowCount": 1}})", 2,
       "sorbel-runner test: tests/m.test.json: c: \"parameters\" is not a key of a case (it takes name, given, "
       "expect). A case runs the pipeline with its parameters' declared defaults\n"},
      {"expect_key", R"({"name": "c", "expect": {"node": "keep", "rowCount": 1, "unordred": true}})", 2,
       "sorbel-runner test: tests/m.test.json: c: \"unordred\" is not a key of \"expect\" (it takes node, rows, "
       "compareAs, unordered, orderBy, tolerance, rowCount, unique, notNull, sql, schema). Did you mean "
       "\"unordered\"?\n"},
      {"fixture_file", R"({"name": "c", "given": {"src": "ordres.csv"}, "expect": {"node": "keep", "rowCount": 1}})",
       1, "        the fixture file ordres.csv given to src is not in tests, in . or in the current folder. Did you "
          "mean orders.csv?\n"},
      {"given_to_a_transform", R"({"name": "c", "given": {"keep": "orders.csv"}, "expect": {"node": "keep", "rowCount": 1}})",
       1, "        keep is a xf.filter, not a source: a fixture can only be given to a source, in place of what it "
          "reads; give it to the source that feeds keep\n"},
      {"expect_node", R"({"name": "c", "given": {"src": "orders.csv"}, "expect": {"node": "kep", "rowCount": 1}})", 1,
       "        no node 'kep' in this pipeline. Did you mean 'keep'?\n"},
  };
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.name);
    // The same test file is overwritten in each round, so one mistake is tested at a time, and
    // each case is named "c" to match the expected text.
    write_text(dir_.path() / "tests/m.test.json", R"({"pipeline": "../p.json", "cases": [)" + m.test_case + "]}");
    auto r = test({"tests/m.test.json"});
    EXPECT_EQ(r.code, m.code) << r.out << r.err;
    if (m.code == 2) {
      EXPECT_EQ(r.err, m.said);
    } else {
      EXPECT_EQ(r.out, "  FAIL  c\n" + m.said + "0 passed, 1 failed\n") << r.err;
    }
  }
}

TEST_F(TestCommandWorkspace, AStopEndsTheCommandAndRemovesItsScratchFolder) {
  // The query joins two ranges of 2,000,000 rows, 4,000,000,000,000 pairs, so it is still running
  // when the signal arrives.
  write_text(dir_.path() / "slow.json", R"~({"nodes": [{"id": "slow", "position": {"x": 0, "y": 0},
    "data": {"label": "Slow", "componentId": "code.sql",
             "properties": {"sql": "SELECT sum(a.range * b.range) AS s FROM range(2000000) a, range(2000000) b"}}}],
    "edges": []})~");
  // The second case must not start after the stop; the empty standard output further down shows
  // that neither case was reported.
  write_text(dir_.path() / "tests/slow.test.json", R"({"pipeline": "../slow.json", "cases": [
    {"name": "slow", "expect": {"node": "slow", "rowCount": 1}},
    {"name": "never", "expect": {"node": "slow", "rowCount": 1}}]})");
  BackgroundProgram runner(runner_bin(), {"test"}, dir_.path(), {{"TMPDIR", tmp().string()}},
                           dir_.path() / "out.txt", dir_.path() / "err.txt");
  ASSERT_TRUE(runner.started());
  // Stop once the case's run has its script under way: its marker folder (or, for a run that
  // keeps its database in a file, that file) is in the temporary folder.
  ASSERT_TRUE(wait_until([&] {
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception, and the condition is simply false.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(tmp(), ec))
      if (entry.path().extension() == ".duckdb" || entry.path().filename().string().starts_with("sorbel_marks_"))
        return true;
    return false;
  }, std::chrono::seconds(30)));
  ASSERT_TRUE(runner.signal(SIGINT));
  // The limit is what shows that the signal interrupts the query: without it the test would wait
  // for the join to end.
  auto r = runner.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value()) << "the command did not stop";
  EXPECT_EQ(r->code, 2);
  EXPECT_EQ(r->out, "");
  // Only the end is compared, so other text may come before the closing message on standard error.
  EXPECT_TRUE(r->err.ends_with("sorbel-runner test: stopped; the remaining cases were not run\n")) << r->err;
  // An interrupted run has to clear its scratch folder too, as the runs that pass, fail or do not
  // load do in the tests above.
  EXPECT_TRUE(fs::is_empty(tmp()));
}

}  // namespace
}  // namespace sorbel::e2e
