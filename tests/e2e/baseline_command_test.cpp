// The quality baseline across runs and the `baseline` command through the real programs: the
// gate refuses a run that does not look like the accepted ones and leaves the history alone,
// `accept` promotes what that run measured, `clear` forgets the history, and both pass the
// saved-state policy gate and are audited.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// in.csv -> qb (qa.baseline: row count may fall at most 20%) -> out.csv; `rules` is the rules
// property as JSON.
std::string baseline_pipeline(const std::string& rules = R"([{"metric":"row_count","maxDecreasePct":20}])") {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"qb","position":{"x":1,"y":0},"data":{"label":"Baseline","componentId":"qa.baseline",
     "properties":{"rules":)" + rules + R"(}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"src","target":"qb"},{"id":"e2","source":"qb","target":"out"}]})";
}

TEST(BaselineCommand, GateAcceptAndClear) {
  TempDir dir;
  const fs::path accepted = dir.path() / "state" / "p" / "baselines" / "qb.json";
  const fs::path observed = dir.path() / "state" / "p" / "baselines" / "qb.observed.json";
  write_text(dir.path() / "p.json", baseline_pipeline());
  write_text(dir.path() / "in.csv", "id\n1\n2\n3\n4\n5\n");

  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("baseline: 1 rule(s) checked, all within range"), std::string::npos) << first.out;
  EXPECT_NE(read_text(dir.path() / "out.csv").find(",first_run,no accepted profile yet - this run becomes the first baseline"),
            std::string::npos);
  EXPECT_NE(read_text(accepted).find("\"row_count\": 5.0"), std::string::npos) << read_text(accepted);

  // 5 -> 2 rows is a 60% fall: the run fails, the history stays, the observation says why.
  write_text(dir.path() / "in.csv", "id\n1\n2\n");
  const std::string history = read_text(accepted);
  auto refused = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.out.find("baseline: this run does not look like the ones before it. row_count decreased 60.0% "
                             "(5 -> 2), limit 20.0%"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(read_text(accepted), history);
  EXPECT_NE(read_text(observed).find("\"status\": \"violation\""), std::string::npos);

  auto list = run_runner({"baseline", "list", "--workspace", dir.path().string()}, dir.path());
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("  p                        qb                     1 accepted  last violation  "
                          "(unaccepted profile waiting)\n"),
            std::string::npos)
      << list.out;

  auto inspect = run_runner({"baseline", "inspect", "--pipeline", "p", "--node", "qb"}, dir.path());
  ASSERT_EQ(inspect.code, 0) << inspect.err;
  EXPECT_TRUE(inspect.out.starts_with("p/qb: 1 accepted profile(s), last run violation\n"
                                      "  ! row_count decreased 60.0% (5 -> 2), limit 20.0%\n"))
      << inspect.out;
  EXPECT_NE(inspect.out.find("  row_count                                   5                2   -60.0%\n"),
            std::string::npos)
      << inspect.out;
  EXPECT_TRUE(inspect.out.ends_with("Accept it with: sorbel-runner baseline accept --pipeline p --node qb\n"));

  // Accepting keeps only the newest profile with --history 1; the same data then passes.
  auto accept = run_runner({"baseline", "accept", "--pipeline", "p", "--node", "qb", "--history", "1"}, dir.path());
  ASSERT_EQ(accept.code, 0) << accept.err;
  EXPECT_EQ(accept.out,
            "p/qb: the last measured profile is now the baseline (1 accepted).\n"
            "Recorded in the audit log with the value it replaced.\n");
  auto again = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(again.code, 0) << again.out;

  auto clear = run_runner({"baseline", "clear", "--pipeline", "p", "--node", "qb", "--json"}, dir.path());
  ASSERT_EQ(clear.code, 0) << clear.err;
  EXPECT_EQ(clear.out, "{\n  \"dropped\": 2\n}\n");
  EXPECT_FALSE(fs::exists(accepted));
  const std::string audit = read_text(dir.path() / "logs" / "audit.ndjson");
  EXPECT_NE(audit.find("\"baseline.accept\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"p/qb\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"baseline.clear\""), std::string::npos) << audit;

  // Nothing measured is left to accept after the observation has gone.
  fs::remove(observed);
  auto nothing = run_runner({"baseline", "accept", "--pipeline", "p", "--node", "qb"}, dir.path());
  EXPECT_EQ(nothing.code, 2);
  EXPECT_EQ(nothing.err,
            "sorbel-runner baseline: config: baseline: p/qb has no measured profile to accept. Run the pipeline "
            "first - accepting is promoting what a run saw, not inventing a number.\n");
}

// The rules as the text the form's text area stores gate the run as the list does; a rule
// whose limit reads as no number fails validate and the run, rather than checking nothing.
TEST(BaselineCommand, RulesGivenAsTextGateTheRun) {
  TempDir dir;
  write_text(dir.path() / "p.json", baseline_pipeline(R"("[{\"metric\": \"row_count\", \"maxDecreasePct\": \"20\"}]")"));
  write_text(dir.path() / "in.csv", "id\n1\n2\n3\n4\n5\n");
  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("baseline: 1 rule(s) checked, all within range"), std::string::npos) << first.out;
  write_text(dir.path() / "in.csv", "id\n1\n2\n");
  auto refused = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.out.find("row_count decreased 60.0% (5 -> 2), limit 20.0%"), std::string::npos) << refused.out;

  write_text(dir.path() / "p.json", baseline_pipeline(R"([{"metric":"row_count","maxDecreasePct":"a fifth"}])"));
  const std::string refusal = "qa.baseline (qb): rules: entry 1 gives maxDecreasePct as no number";
  auto run = run_runner({"p.json"}, dir.path());
  EXPECT_NE(run.code, 0) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(refusal), std::string::npos) << run.out << run.err;
  auto checked = run_runner({"validate", "p.json", "--workspace", "."}, dir.path());
  EXPECT_NE(checked.code, 0) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err).find(refusal), std::string::npos) << checked.out << checked.err;
}

TEST(BaselineCommand, PolicyGateRefusesAcceptAndClearWithoutTouchingTheHistory) {
  TempDir dir;
  const fs::path folder = dir.path() / "state" / "p" / "baselines";
  write_text(folder / "qb.json", R"({"profiles":[{"row_count":5}]})");
  write_text(folder / "qb.observed.json", R"({"at":"x","status":"violation","violations":[],"profile":{"row_count":2}})");
  write_text(dir.path() / ".sorbel" / "policy.yaml", "state:\n  allowMutation: false\n");
  for (const char* verb : {"accept", "clear"}) {
    auto r = run_runner({"baseline", verb, "--pipeline", "p", "--node", "qb"}, dir.path());
    EXPECT_EQ(r.code, 2) << verb;
    EXPECT_TRUE(r.err.starts_with("sorbel-runner baseline: config: policy: changing saved state is not permitted"))
        << r.err;
  }
  EXPECT_EQ(read_text(folder / "qb.json"), R"({"profiles":[{"row_count":5}]})");
  EXPECT_FALSE(fs::exists(dir.path() / "logs" / "audit.ndjson"));
}

TEST(BaselineCommand, UsageAndRefusals) {
  TempDir dir;
  auto usage = run_runner({"baseline"}, dir.path());
  EXPECT_EQ(usage.code, 0);
  EXPECT_TRUE(usage.out.starts_with("sorbel-runner baseline <list|inspect|accept|clear> [flags]\n")) << usage.out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c :
       {Case{{"baseline", "promote"}, "unknown baseline verb \"promote\" - expected list, inspect, accept or clear"},
        Case{{"baseline", "accept", "--node", "qb"}, "this needs --pipeline and --node. `baseline list` shows what is available."},
        Case{{"baseline", "accept", "--history", "ten"}, "--history wants a number, got ten"},
        Case{{"baseline", "list", "--force"}, "unknown flag --force"},
        Case{{"baseline", "list", "extra"}, "unexpected argument extra"},
        Case{{"baseline", "list", "--pipeline"}, "--pipeline needs a value"}}) {
    auto r = run_runner(c.args, dir.path());
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.err, "sorbel-runner baseline: " + c.err + "\n");
  }
  auto none = run_runner({"baseline", "list"}, dir.path());
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no baselines under .\n");
}

}  // namespace
}  // namespace sorbel::e2e
