// `sorbel-runner checkpoint` through the real program: status of the row checkpoint files of a
// workspace, and prune, which never drops anything without an explicit bound.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Runs the real runner's checkpoint verbs against hand-written NDJSON files and compares exit
// codes, output and the bytes left on disk. Three sample lines drive the cases: one long past, one
// far in the future and one whose time cannot be parsed. Each test builds its own temporary
// workspace, but the runs inside the prune test share one file, so each starts from what the run
// before it left.
const std::string kOld = R"({"key":"a","at":"2020-01-01T00:00:00+00:00","output":{"x":1}})";
const std::string kNew = R"({"key":"b","at":"2999-01-01T00:00:00+00:00","output":{"x":2}})";
const std::string kOdd = R"({"key":"c","at":"not a time","output":3})";

// The folder above checkpoints stands for the pipeline and the file's stem for the node, which is
// why status reports this file as node llm.
fs::path checkpoint_file(const TempDir& dir) { return dir.path() / "state" / "p" / "checkpoints" / "llm.ndjson"; }

TEST(CheckpointCommand, StatusListsEachFile) {
  TempDir dir;
  // The torn line sits between two good ones, so a count of 2 shows that it is skipped and that
  // reading goes on after it.
  write_text(checkpoint_file(dir), kOld + "\n" + "torn {\n" + kNew + "\n");
  write_text(dir.path() / "state" / "p" / "checkpoints" / "other.json", "{}");
  auto r = run_runner({"checkpoint", "status", "--workspace", dir.path().string(), "--json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"node\": \"llm\",\n      \"entries\": 2,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"oldest\": \"2020-01-01T00:00:00+00:00\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("other"), std::string::npos) << r.out;

  // Without --workspace the runner takes its working folder, printed as a dot, and finding nothing
  // there still exits 0.
  TempDir empty;
  auto none = run_runner({"checkpoint", "status"}, empty.path());
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no checkpoints under .\n");
}

TEST(CheckpointCommand, PruneByAgeAndSize) {
  TempDir dir;
  const std::string original = kOld + "\n" + kNew + "\n" + kOdd + "\n";
  write_text(checkpoint_file(dir), original);

  // No bound: refused, nothing read or written.
  auto unbounded = run_runner({"checkpoint", "prune"}, dir.path());
  EXPECT_EQ(unbounded.code, 2);
  EXPECT_EQ(unbounded.err,
            "sorbel-runner checkpoint: prune needs --retain-days or --max-bytes. These entries are results that were "
            "already paid for, so nothing is dropped on a default nobody chose.\n");

  // A retention far past the epoch keeps everything instead of wrapping around.
  auto huge = run_runner({"checkpoint", "prune", "--retain-days", "18446744073709551615"}, dir.path());
  ASSERT_EQ(huge.code, 0) << huge.err;
  EXPECT_EQ(huge.out, "0 entries dropped; they will be recomputed on the next run.\n");
  EXPECT_EQ(read_text(checkpoint_file(dir)), original);

  // 30 days: the 2020 entry goes; the future one and the unparseable time stay, in file order.
  auto aged = run_runner({"checkpoint", "prune", "--retain-days", "30"}, dir.path());
  ASSERT_EQ(aged.code, 0) << aged.err;
  EXPECT_EQ(aged.out, "1 entry dropped; they will be recomputed on the next run.\n");
  EXPECT_EQ(read_text(checkpoint_file(dir)), kNew + "\n" + kOdd + "\n");

  // Age pruning left two entries, and a bound of zero bytes drops both, including the one whose
  // time cannot be read.
  auto sized = run_runner({"checkpoint", "prune", "--max-bytes", "0", "--json"}, dir.path());
  ASSERT_EQ(sized.code, 0) << sized.err;
  EXPECT_EQ(sized.out, "{\n  \"removed\": 2\n}\n");
  EXPECT_EQ(read_text(checkpoint_file(dir)), "");
}

TEST(CheckpointCommand, UsageAndRefusals) {
  TempDir dir;
  auto help = run_runner({"checkpoint", "prune", "-h"}, dir.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("sorbel-runner checkpoint <status|prune> [flags]\n")) << help.out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In the first case the flag stands where no verb was given, so the verb in the message is empty
  // and two spaces meet. In the second, -1 is consumed as the flag's value and then rejected as a
  // number.
  for (const Case& c : {Case{{"checkpoint", "--json"}, "unknown checkpoint verb  - expected status or prune"},
                        Case{{"checkpoint", "prune", "--retain-days", "-1"}, "--retain-days wants a number, got -1"},
                        Case{{"checkpoint", "prune", "--max-bytes"}, "--max-bytes needs a value"},
                        Case{{"checkpoint", "status", "--force"}, "unknown flag --force"},
                        Case{{"checkpoint", "status", "prune"}, "unexpected argument prune"}}) {
    auto r = run_runner(c.args, dir.path());
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.err, "sorbel-runner checkpoint: " + c.err + "\n");
  }
}

}  // namespace
}  // namespace sorbel::e2e
