// The run command's saved-state options through the real sorbel-runner: they edit or list the
// state folder of the pipeline's name without reading or running the pipeline, pass the
// workspace policy's saved-state permission, and refuse to overwrite state of another kind.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

TEST(WatermarkFlags, SetListAndClearInCommandLineOrder) {
  TempDir dir;
  // Not a pipeline at all: the saved-state options never read it.
  write_text(dir.path() / "orders.json", "not json");
  auto set = run_runner({"orders.json", "--set-watermark", "a=x", "--watermark-type", "BIGINT",
                         "--set-watermark", "b=42", "--set-watermark", "c=it's", "--set-snapshot", "lake= 12 "},
                        dir.path());
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  EXPECT_EQ(set.out,
            "set watermark  a = x (VARCHAR)\n"
            "set watermark  b = 42 (BIGINT)\n"
            "set watermark  c = it's (VARCHAR)\n"
            "set snapshot   lake = 12\n");
  const fs::path folder = dir.path() / "state" / "orders";
  EXPECT_EQ(read_text(folder / "b.json"), "{\n  \"value\": \"42\",\n  \"type\": \"BIGINT\"\n}");
  EXPECT_EQ(read_text(folder / "lake.json"), "{\n  \"snapshot_id\": 12\n}");
  write_text(folder / "sp.json", R"({"path":"s.ndjson","next_offset":7})");
  write_text(folder / "a_very_long_node_identifier_x.json", R"({"value":5})");

  auto list = run_runner({"orders.json", "--list-watermarks"}, dir.path());
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  EXPECT_EQ(list.out,
            "saved watermarks for 'orders':\n"
            "  a                        incremental = x (VARCHAR)\n"
            "  a_very_long_node_identifier_x incremental = 5\n"
            "  b                        incremental = 42 (BIGINT)\n"
            "  c                        incremental = it's (VARCHAR)\n"
            "  lake                     snapshot = 12\n"
            "  sp                       spool = byte 7\n");

  auto clear = run_runner({"--name", "orders", "--clear-watermark", "a", "--clear-watermark", "never-set"},
                          dir.path());
  ASSERT_EQ(clear.code, 0) << clear.out << clear.err;
  EXPECT_EQ(clear.out, "cleared        a\ncleared        never-set\n");
  EXPECT_FALSE(fs::exists(folder / "a.json"));

  TempDir empty;
  auto none = run_runner({"--name", "p", "--list-watermarks"}, empty.path());
  ASSERT_EQ(none.code, 0) << none.out << none.err;
  EXPECT_EQ(none.out, "(no saved watermarks for 'p' under .)\n");
}

TEST(WatermarkFlags, AKindMismatchStopsAtThatEditAndKeepsTheEarlierOnes) {
  TempDir dir;
  const fs::path folder = dir.path() / "state" / "p";
  const std::string spool = R"({"path":"s.ndjson","next_offset":7})";
  write_text(folder / "sp.json", spool);
  auto r = run_runner({"--name", "p", "--set-watermark", "a=1", "--set-watermark", "sp=9"}, dir.path());
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "set watermark  a = 1 (VARCHAR)\n");
  EXPECT_NE(r.err.find("set watermark sp: sp holds spool state, not incremental. Setting a incremental value "
                       "would destroy it - a spool node does not resume from a hand-written mark. Clear it "
                       "instead to start that node over."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_text(folder / "sp.json"), spool);
  EXPECT_TRUE(fs::exists(folder / "a.json"));
}

TEST(WatermarkFlags, APolicyWithoutStateMutationRefusesEveryChangeButListing) {
  TempDir dir;
  write_text(dir.path() / ".sorbel" / "policy.yaml", "state:\n  allowMutation: false\n");
  const fs::path saved = dir.path() / "state" / "p" / "inc.json";
  const std::string text = R"({"value":"5","type":"BIGINT"})";
  write_text(saved, text);
  const std::string refusal = "policy: changing saved state is not permitted in this environment (policy from ";
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  };
  for (const Case& c : {Case{{"--set-watermark", "inc=9"}, "set watermark inc: " + refusal},
                        Case{{"--set-snapshot", "lake=3"}, "set snapshot lake: " + refusal},
                        Case{{"--clear-watermark", "inc"}, "clear watermark inc: " + refusal}}) {
    std::vector<std::string> args{"--name", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_runner(args, dir.path());
    EXPECT_EQ(r.code, 2) << c.args[0] << r.out << r.err;
    EXPECT_NE(r.err.find(c.error_start), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Clearing a watermark is a silent full reload, which is why it is its own permission."),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(read_text(saved), text);
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "lake.json"));
  auto list = run_runner({"--name", "p", "--list-watermarks"}, dir.path());
  EXPECT_EQ(list.code, 0) << list.err;

  // In report mode (which only the operator's policy file can set) the change is made and the
  // finding is printed.
  TempDir operator_dir;
  write_text(operator_dir.path() / "policy.yaml", "mode: report\n");
  auto reported = run_runner({"--name", "p", "--clear-watermark", "inc"}, dir.path(),
                             {{"SORBEL_POLICY_FILE", (operator_dir.path() / "policy.yaml").string()}});
  EXPECT_EQ(reported.code, 0) << reported.err;
  EXPECT_NE(reported.err.find("saved state was changed, and state mutation is not permitted here"),
            std::string::npos)
      << reported.err;
  EXPECT_FALSE(fs::exists(saved));
}

TEST(WatermarkFlags, UsageErrorsExitTwo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : {Case{{"--set-snapshot", "lake=abc"}, "--set-snapshot id must be a number, got 'abc'"},
                        Case{{"--set-snapshot", "lake"}, "--set-snapshot expects node=id, got 'lake'"},
                        Case{{"--set-watermark", "inc"}, "--set-watermark expects node=value, got 'inc'"},
                        Case{{"--list-watermarks"}, "need --name or --pipeline to resolve the state folder"}}) {
    auto r = run_runner(c.args, dir.path());
    EXPECT_EQ(r.code, 2) << c.args[0] << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
}

}  // namespace
}  // namespace sorbel::e2e
