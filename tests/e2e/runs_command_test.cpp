// `runs diff` and `runs logs` as a user runs them: over what real runs of the runner left, and
// over hand-made receipts and run logs for the cases a run does not produce.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {


// Starts the real runner in temporary workspaces and compares its exit code, stdout and stderr
// with texts spelled out here. The fixture leaves two runs that differ in one parameter, and its
// tests read the receipts, history and log of those runs back through the command. The other tests
// lay down their own files, so that they can hold broken, foreign or missing entries. Run ids and
// times change with each run, so expected output is put together from the receipts on disk.
// Spacing and line ends are part of the comparison, so a change of wording in the command has to
// be made here too.
const std::string kHashNote =
    "  source content hashes and data-quality results: not recorded per run yet.\n";


// Rebuilds the line that the diff prints for one run from its receipt: id, time, status and
// trigger, two spaces apart. A field that is absent or no string makes `get` throw, which fails
// the test.
std::string side_line(const fs::path& ws, const std::string& run_id) {
  auto r = nlohmann::json::parse(read_text(ws / "runs" / "receipts" / (run_id + ".json")));
  return r["runId"].get<std::string>() + "  " + r["at"].get<std::string>() + "  " +
         r["status"].get<std::string>() + "  " + r["trigger"].get<std::string>() + "\n";
}


// Two real runs of one pipeline with different parameters, then everything the runs commands
// say about them.
class RunsCommand : public testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so the tests can rely on two
  // successful runs.
  void SetUp() override {
    write_text(ws() / "orders.csv", "id,amount\n1,10\n2,25\n3,40\n");
    write_text(ws() / "p.json", kParamFilterPipeline);
    // Of the amounts 10, 25 and 40, min=25 leaves two rows and min=5 leaves three. That is the 2
    // -> 3 the diff is expected to show.
    auto first = run_runner({"p.json", "--param", "min=25"}, ws());
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    auto second = run_runner({"p.json", "--param", "min=5"}, ws());
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    a_ = printed_run_id(first.out);
    b_ = printed_run_id(second.out);
    ASSERT_FALSE(a_.empty());
    // Receipts are looked up by run id, so two equal ids would make the diff compare a run with
    // itself.
    ASSERT_NE(a_, b_);
  }
  const fs::path& ws() const { return dir_.path(); }

  // googletest builds a new fixture object for each test, so a test may rewrite the history here
  // without disturbing the next.
  TempDir dir_;
  std::string a_, b_;
};

TEST_F(RunsCommand, DiffOfTwoRealRunsInTextAndJson) {
  auto text = run_runner({"runs", "diff", a_, b_}, ws());
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Durations differ from run to run; everything else of the report is fixed.
  EXPECT_TRUE(text.out.starts_with(side_line(ws(), a_) + side_line(ws(), b_) + "\n" +
                                   "invocation:\n"
                                   "  parameter.min                          25  ->  5\n"
                                   "execution:\n"))
      << text.out;
  // The line breaks at both ends make this a whole-line match: `2  ->  30` would not pass.
  EXPECT_NE(text.out.find("\n  node.keep.rows                         2  ->  3\n"), std::string::npos);
  // Matching the heading together with the row line also pins `rows` as the first field under
  // `output:`.
  EXPECT_NE(text.out.find("\noutput:\n  rows                                   2  ->  3\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with(
      "\n* The parameters differ. Where a value shows as `***` it was declared secret and the "
      "comparison is on the declaration, not the value; a `#` prefix is a digest of a value "
      "nobody declared.\n"
      "* A node produced a different number of rows, which is visible from the receipts alone.\n"
      "\nnot compared:\n" + kHashNote))
      << text.out;

  // Started from `/` with flags before, between and after the ids, so the receipts can only be
  // found through --workspace and the flags must be accepted in any of these places.
  auto json = run_runner({"runs", "diff", "--json", a_, "--workspace", ws().string(), b_}, "/");
  ASSERT_EQ(json.code, 0) << json.err;
  ASSERT_TRUE(json.out.ends_with("}\n"));
  EXPECT_TRUE(json.out.starts_with("{\n  \"schemaVersion\": 1,\n  \"a\": {\n    \"runId\": \"" + a_));
  // ordered_json keeps the keys as they were printed. Plain json would sort them by name, and the
  // order check below would then say nothing about the output.
  auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "a", "b", "differences",
                                            "explanations", "notCompared"}));
  EXPECT_EQ(doc["b"]["runId"], b_);
  EXPECT_TRUE(doc["a"]["durationMs"].is_number());
  EXPECT_EQ(doc["a"]["rows"], 2);
  EXPECT_EQ(doc["b"]["rows"], 3);
  // Parameter values are compared as strings, "25" and "5", while the row counts above are
  // numbers.
  EXPECT_EQ(doc["differences"][0],
            (nlohmann::ordered_json{{"area", "invocation"}, {"field", "parameter.min"}, {"a", "25"}, {"b", "5"}}));
  EXPECT_EQ(doc["notCompared"],
            nlohmann::json::array({"source content hashes and data-quality results: not recorded per run yet."}));

  // A run compared with itself.
  auto same = run_runner({"runs", "diff", a_, a_}, ws());
  EXPECT_EQ(same.code, 0);
  // Comparing a run with itself is a success, not a usage error, and its line is still printed
  // once for each side.
  EXPECT_EQ(same.out, side_line(ws(), a_) + side_line(ws(), a_) +
                          "\nnothing this build compares is different\n\n"
                          "* No difference this build knows how to read.\n\nnot compared:\n" +
                          kHashNote);
}

TEST_F(RunsCommand, DiffWithoutAHistoryRecordComparesTheReceiptsAlone) {
  // Run b's history entry gone (only run a's kept): no history values, the note instead.
  auto history = nlohmann::json::parse(read_text(ws() / "runs" / "p.json"));
  // The history is an array with the older run first, so index 1 is run b. The size check comes
  // first because `erase` throws on an index that is not there.
  ASSERT_EQ(history.size(), 2u);
  history.erase(1);
  write_text(ws() / "runs" / "p.json", history.dump(2));
  auto json = run_runner({"runs", "diff", a_, b_, "--json"}, ws());
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_TRUE(doc["a"].contains("durationMs"));
  // The keys have to be absent altogether: `contains` would also be true for a null or a zero.
  EXPECT_FALSE(doc["b"].contains("durationMs"));
  EXPECT_FALSE(doc["b"].contains("rows"));
  // What remains comes from the receipts: the parameter and the row counts of single nodes. The
  // total `rows` must not be listed, although run a still has its value.
  for (const auto& d : doc["differences"]) EXPECT_TRUE(d["field"].get<std::string>().starts_with("node.") ||
                                                       d["field"] == "parameter.min")
      << d;
  EXPECT_EQ(doc["notCompared"][0],
            "duration, total rows and assets: at least one run has no history record. The "
            "receipt alone does not carry them.");
}

TEST_F(RunsCommand, LogsOfARunAreItsLinesOnly) {
  // Two ids are given and the last one counts; `other` is passed over without an error.
  auto r = run_runner({"runs", "logs", "other", a_}, ws());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  // Makes sure that there are lines to check, since the loop below would pass on empty output.
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(nlohmann::json::parse(line)["run_id"], a_) << line;
  EXPECT_EQ(nlohmann::json::parse(lines.front())["event"], "run_started");
  // Exactly the run's lines of the pipeline's log, in file order.
  std::string expected;
  // Both runs of p.json write to this one log, so it has to be filtered. The text search relies on
  // the writer putting no space after the colon.
  for (const auto& line : lines_of(read_text(ws() / "logs" / "p" / "runtime.log")))
    if (line.find("\"run_id\":\"" + a_ + "\"") != std::string::npos) expected += line + "\n";
  // Equality of the whole text shows that the lines are printed as they stand in the log and not
  // written anew from parsed JSON.
  EXPECT_EQ(r.out, expected);

  // From another folder; SORBEL_LOG_DIR elsewhere hides the workspace's logs.
  auto there = run_runner({"runs", "logs", b_, "--workspace", ws().string()}, "/");
  EXPECT_EQ(there.code, 0) << there.err;
  TempDir other_logs;
  auto moved = run_runner({"runs", "logs", b_}, ws(), {{"SORBEL_LOG_DIR", other_logs.path().string()}});
  EXPECT_EQ(moved.code, 1);
  EXPECT_EQ(moved.out, "");
  // Run b has a receipt, so the message lacks the remark about searching every pipeline's log,
  // which an unknown run gets in the refusals below.
  EXPECT_EQ(moved.err, "no log lines for " + b_ + " in " + other_logs.path().string() + "\n");
}

// The run log of a pipeline whose name holds characters a folder name does not keep lies in the
// folder the writer made of it, not under the name itself.
TEST(RunsLogsSearch, FindsTheLogOfARealRunWhoseNameTheWriterChanged) {
  TempDir ws;
  write_text(ws.path() / "orders.csv", "id,amount\n1,10\n2,25\n3,40\n");
  write_text(ws.path() / "orders (v2).json", kParamFilterPipeline);
  auto run = run_runner({"orders (v2).json"}, ws.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string run_id = printed_run_id(run.out);
  // Both brackets have become underscores and the space has stayed. Asserting the folder first
  // shows that the lookup below has to cope with a name other than the pipeline's own.
  ASSERT_TRUE(fs::exists(ws.path() / "logs" / "orders _v2_" / "runtime.log"));
  auto r = run_runner({"runs", "logs", run_id}, ws.path());
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(nlohmann::json::parse(lines.back())["run_id"], run_id);
}

// Exit code 2 stands for wrong usage or a receipt that cannot be used, 1 for a log search that
// found nothing. Stdout stays empty in each of the cases.
TEST(RunsCommandRefusals, UsageCountsUnknownFlagsAndUnknownRuns) {
  TempDir ws;
  const std::string runs_usage =
      "usage: sorbel-runner runs diff <run_a> <run_b> [--workspace DIR] [--json]\n"
      "                        sorbel-runner runs logs <run_id> [--workspace DIR]\n";
  // JSON cut off after the colon: the file exists but cannot be parsed. The diff reports that,
  // whereas `runs logs` treats the run as one without a receipt.
  write_text(ws.path() / "runs/receipts/broken.json", "{\"runId\": ");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Some cases pin the order of the checks. With three ids and a --workspace that lacks its value,
  // the count is reported; with `nope` and `broken` in either order, the first id is the one
  // complained about.
  const std::vector<Case> cases = {
      {{"runs"}, 2, runs_usage},
      {{"runs", "show", "a"}, 2, runs_usage},
      {{"runs", "--json"}, 2, runs_usage},
      {{"runs", "diff"}, 2, "sorbel-runner runs diff: needs exactly two run ids, got 0\n"},
      {{"runs", "diff", "a"}, 2, "sorbel-runner runs diff: needs exactly two run ids, got 1\n"},
      {{"runs", "diff", "a", "b", "c", "--workspace"}, 2,
       "sorbel-runner runs diff: needs exactly two run ids, got 3\n"},
      {{"runs", "diff", "a", "b", "--env", "x"}, 2, "sorbel-runner runs diff: unknown argument --env\n"},
      {{"runs", "diff", "nope", "broken"}, 2,
       "sorbel-runner runs diff: no receipt for nope. Runs started before receipts existed, and "
       "runs whose receipt has been pruned, cannot be compared.\n"},
      {{"runs", "diff", "broken", "nope"}, 2, "sorbel-runner runs diff: broken: "},
      {{"runs", "logs"}, 2, "usage: sorbel-runner runs logs <run_id> [--workspace DIR]\n"},
      {{"runs", "logs", "--workspace", "."}, 2,
       "usage: sorbel-runner runs logs <run_id> [--workspace DIR]\n"},
      {{"runs", "logs", "r", "--json"}, 2, "sorbel-runner runs logs: unknown flag --json\n"},
      {{"runs", "logs", "r"}, 1,
       "no log lines for r in ./logs (and no receipt for it, so every pipeline's log was "
       "searched)\n"},
      {{"runs", "logs", "broken"}, 1,
       "no log lines for broken in ./logs (and no receipt for it, so every pipeline's log was "
       "searched)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_runner(c.args, ws.path());
    EXPECT_EQ(r.code, c.code) << c.args.back();
    // Only the start is compared, because the text after `broken: ` is the reason for the failure
    // and is not fixed here.
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args.back();
  }
  // The unreadable receipt's reason follows its run id.
  auto broken = run_runner({"runs", "diff", "broken", "nope"}, ws.path());
  // The string measured is the message with an empty reason, line break included, so a longer one
  // must hold at least one character of reason.
  EXPECT_GT(broken.err.size(), std::string("sorbel-runner runs diff: broken: \n").size());
}

// Joins the parts without escaping, so a test can put a raw byte into the event. No line break is
// added; callers append their own ending.
std::string log_line(const std::string& run_id, const std::string& event) {
  return "{\"event\":\"" + event + "\",\"run_id\":\"" + run_id + "\"}";
}

TEST(RunsLogsSearch, WithoutAReceiptEveryPipelineLogIsSearched) {
  TempDir ws;
  const fs::path logs = ws.path() / "logs";
  // Only `one` and `two` may come out of this file. Passed over are another run's line, text that
  // is no JSON, a numeric run_id, an array, an empty line, an invalid UTF-8 byte and a line of
  // more than 5 MiB. The last line has no line break and still counts.
  write_text(logs / "a" / "runtime.log",
             log_line("r1", "one") + "\r\n" + log_line("r2", "other") + "\nnot json\n" +
                 "{\"event\":\"number\",\"run_id\":1}\n" + "[\"r1\"]\n" + "\n" +
                 log_line("r1", "\xff") + "\n" + "{\"run_id\":\"r1\",\"event\":\"" +
                 std::string(5u << 20, 'x') + "\"}\n" + log_line("r1", "two"));
  write_text(logs / "b" / "runtime.log", log_line("r1", "three") + "\n");
  // Has a matching run id but another file name, so it must not be printed.
  write_text(logs / "c" / "other.log", log_line("r1", "never") + "\n");
  // A FIFO in a run log's place is no file to read: the command does not wait on it.
  fs::create_directories(logs / "d");
  // Opening a FIFO for reading blocks until a writer opens it, and none does here, so a command
  // that opened it plainly would hang.
  ASSERT_EQ(::mkfifo((logs / "d" / "runtime.log").c_str(), 0600), 0);

  auto r = run_runner({"runs", "logs", "1"}, ws.path());
  EXPECT_EQ(r.code, 1) << "a number equal in digits is no match";
  auto found = run_runner({"runs", "logs", "r1"}, ws.path());
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.err, "");
  // Listing order decides which pipeline's lines come first; each file's stay in file order.
  std::vector<std::string> from_a = {log_line("r1", "one"), log_line("r1", "two")};
  std::vector<std::string> from_b = {log_line("r1", "three")};
  std::vector<std::string> got = lines_of(found.out);
  std::vector<std::string> a_then_b = from_a, b_then_a = from_b;
  a_then_b.insert(a_then_b.end(), from_b.begin(), from_b.end());
  b_then_a.insert(b_then_a.end(), from_a.begin(), from_a.end());
  // Either whole file may come first, but a mixture such as one, three, two fails.
  EXPECT_TRUE(got == a_then_b || got == b_then_a) << found.out;
}

TEST(RunsLogsSearch, AReceiptLeadsToTheFolderTheWriterUsesOnly) {
  TempDir ws;
  // A receipt whose pipeline name would lead out of the log folder, as written by hand.
  write_text(ws.path() / "runs/receipts/r1.json",
             R"({"runId":"r1","at":"2026-01-01T00:00:00+00:00","status":"ok",)"
             R"("pipelineName":"../secret","pipelinePath":"p.json","pipelineHash":"h",)"
             R"("engineVersion":"0.0.1","nodes":{}})");
  // Joining the name to the log folder as it stands gives logs/../secret, which is this folder.
  // Its line must not be found.
  write_text(ws.path() / "secret" / "runtime.log", log_line("r1", "outside") + "\n");
  // Holds the same run id under another pipeline. With a receipt at hand the search keeps to that
  // pipeline's folder and does not fall back to the others.
  write_text(ws.path() / "logs" / "other" / "runtime.log", log_line("r1", "other pipeline") + "\n");
  auto none = run_runner({"runs", "logs", "r1"}, ws.path());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "no log lines for r1 in ./logs\n");

  // The writer's folder for that name.
  write_text(ws.path() / "logs" / "_secret" / "runtime.log", log_line("r1", "inside") + "\n");
  // The same command now succeeds, and the exact comparison shows that the lines of the other two
  // files still stay out.
  auto found = run_runner({"runs", "logs", "r1"}, ws.path());
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.out, log_line("r1", "inside") + "\n");
}

}  // namespace
}  // namespace sorbel::e2e
