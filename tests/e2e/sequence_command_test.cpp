// `sorbel-runner sequence` over a local feed folder: usage and refusals, the status of a chain
// with a hole, and an apply whose link after the hole waits for a key that was never published.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string feed_pipeline(const fs::path& feed, bool continuity) {
  // The pattern turns D20260901.csv into the key 2026-09-01, and the baseline of 2026-08-31 makes
  // that the first link expected. The feed path is spliced into the JSON unescaped, so it must
  // hold no quote or backslash.
  return std::string(R"({"parameters": {"sequence_key": {"default": "k"}, "sequence_object": {"default": "o"},
   "sequence_previous": {"default": "p"}, "sequence_epoch": {"default": "e"}, "sequence_kind": {"default": "delta"}},
 "sequence": {"uri": ")") + feed.string() + R"(", "pattern": "D{date:YYYYMMDD}.csv",
   "order": {"type": "date"}, "baseline": "2026-08-31", "requireContinuity": )" +
         (continuity ? "true" : "false") + R"(},
 "nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "${sequence_object}"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "applied-${sequence_key}.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
}

const EnvChanges kSeqEnv = {{"SORBEL_ENVIRONMENT", std::nullopt}};

TEST(SequenceCommand, UsageAndRefusals) {
  TempDir dir;
  auto none = run_runner({"sequence"}, dir.path(), kSeqEnv);
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.err.starts_with("usage: sorbel-runner sequence status|plan|apply <pipeline.json>"));
  EXPECT_EQ(run_runner({"sequence", "status"}, dir.path(), kSeqEnv).code, 2);
  auto flag = run_runner({"sequence", "status", "p.json", "--verbose"}, dir.path(), kSeqEnv);
  EXPECT_EQ(flag.code, 2);
  EXPECT_TRUE(flag.err.starts_with("sorbel-runner sequence: unknown flag --verbose\nusage: "));
  // A valid pipeline without a sequence block exits with 2, like a usage error; the refused plan
  // below exits with 1.
  write_text(dir.path() / "p.json", R"({"nodes": [], "edges": []})");
  auto plain = run_runner({"sequence", "status", "p.json"}, dir.path(), kSeqEnv);
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.err,
            "sorbel-runner sequence: p.json declares no `sequence`, so its objects are independent "
            "rather than a chain. That is the ordinary case and needs nothing here.\n");

  const fs::path feed = dir.path() / "feed";
  write_text(feed / "D20260901.csv", "id\n1\n");
  // This name does not fit the D{date:YYYYMMDD}.csv pattern, so it is the one object without a
  // key. The sub directory is not counted, or the refusal would say 2.
  write_text(feed / "notes.txt", "x");
  fs::create_directories(feed / "sub");
  write_text(dir.path() / "f.json", feed_pipeline(feed, true));
  auto refused = run_runner({"sequence", "plan", "f.json"}, dir.path(), kSeqEnv);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("1 object(s) produced no sequence key:\n  pattern_mismatch"), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.err.find("refusing to plan: 1 object(s) in the sequence produced no key."), std::string::npos);
  // A refused plan must leave no backfill record in the workspace.
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel" / "backfills"));
}

TEST(SequenceCommand, HoleKeepsTheNextLinkWaiting) {
  TempDir dir;
  const fs::path ws = dir.path();
  const fs::path feed = ws / "feed";
  write_text(feed / "D20260901.csv", "id\n1\n");
  // 2026-09-02 is left out on purpose, so this link lies behind a hole.
  write_text(feed / "D20260903.csv", "id\n3\n");
  write_text(ws / "f.json", feed_pipeline(feed, true));

  auto status = run_runner({"sequence", "status", "f.json"}, ws, kSeqEnv);
  // The hole alone is no failure yet: 2026-09-01 directly follows the baseline and can still be
  // applied, so status exits with 0.
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "sequence status: waiting_for_next\n"
            "position:        -\n"
            "expected:        2026-09-01\n"
            "                 published, not yet applied\n"
            "baseline:        2026-08-31\n"
            "holes:           2026-09-02\n");

  auto apply = run_runner({"sequence", "apply", "f.json"}, ws, kSeqEnv);
  // The exit code is 1 although the one requested link succeeded, because the second of the two
  // planned links is still waiting.
  EXPECT_EQ(apply.code, 1) << apply.out << apply.err;
  EXPECT_NE(apply.out.find("(2 link(s))\n"), std::string::npos) << apply.out;
  EXPECT_TRUE(apply.out.ends_with("\n1 requested, 1 succeeded\n"
                                  "  2026-09-03   waiting for 2026-09-02, which was never published\n"))
      << apply.out;
  EXPECT_TRUE(fs::exists(ws / "applied-2026-09-01.csv"));
  EXPECT_FALSE(fs::exists(ws / "applied-2026-09-03.csv"));

  auto blocked = run_runner({"sequence", "status", "f.json"}, ws, kSeqEnv);
  // With 2026-09-01 applied, the next link expected is the hole itself while a later one is
  // already there, so the same feed that gave 0 before now gives 1.
  EXPECT_EQ(blocked.code, 1);
  EXPECT_NE(blocked.out.find("sequence status: blocked\nposition:        2026-09-01\n"
                             "expected:        2026-09-02\nnext observed:   2026-09-03\n"
                             "reason:          sequence_gap\n"),
            std::string::npos)
      << blocked.out;

  // Without continuity the gap is reported only and both links run; the one already applied is
  // taken over from the first ledger.
  write_text(ws / "f.json", feed_pipeline(feed, false));
  auto loose = run_runner({"sequence", "apply", "f.json"}, ws, kSeqEnv);
  EXPECT_EQ(loose.code, 0) << loose.out << loose.err;
  EXPECT_NE(loose.out.find("reported only: this sequence does not set requireContinuity"), std::string::npos);
  EXPECT_TRUE(loose.out.ends_with("\n2 succeeded\n")) << loose.out;
  // The strict apply left this file absent, so its presence shows that 2026-09-03 ran without
  // 2026-09-02.
  EXPECT_TRUE(fs::exists(ws / "applied-2026-09-03.csv"));
}

TEST(SequenceCommand, PublishedSnapshotIsPlannedAheadOfTheDeltas) {
  TempDir dir;
  const fs::path ws = dir.path();
  const fs::path feed = ws / "feed";
  write_text(feed / "D20260901.csv", "id\n1\n");
  write_text(feed / "F20260905.csv", "id\n5\n");
  std::string pipeline = feed_pipeline(feed, true);
  // Replacing zero characters inserts the snapshot pattern just before requireContinuity, and its
  // trailing comma keeps the JSON valid. Without it, F20260905.csv would match no pattern and the
  // plan would be refused, as notes.txt shows above.
  pipeline.replace(pipeline.find("\"requireContinuity\""), 0, "\"snapshotPattern\": \"F{date:YYYYMMDD}.csv\", ");
  write_text(ws / "f.json", pipeline);
  auto plan = run_runner({"sequence", "plan", "f.json", "--json"}, ws, kSeqEnv);
  EXPECT_EQ(plan.code, 0) << plan.err;
  // Plain text follows the JSON on stdout, so the report is cut after the first closing brace that
  // stands alone at the start of a line; nested braces are indented. Without such a brace, npos +
  // 3 wraps to 2 and the parse throws on the fragment.
  auto report = nlohmann::ordered_json::parse(plan.out.substr(0, plan.out.find("\n}\n") + 3));
  EXPECT_EQ(report["status"], "waiting_for_next");
  EXPECT_EQ(report["snapshots"][0]["key"], "2026-09-05");
  EXPECT_NE(plan.out.find("\nfull snapshot 2026-09-05 supersedes the chain from 2026-08-31: planning it "
                          "instead of the deltas it replaces\n"),
            std::string::npos);
  EXPECT_NE(plan.out.find("run it with: sorbel-runner sequence apply f.json\n"), std::string::npos);

  auto apply = run_runner({"sequence", "apply", "f.json"}, ws, kSeqEnv);
  EXPECT_EQ(apply.code, 0) << apply.out << apply.err;
  // The applied snapshot is the new baseline and epoch: the older delta no longer counts.
  auto status = run_runner({"sequence", "status", "f.json"}, ws, kSeqEnv);
  EXPECT_EQ(status.code, 0);
  // No delta is dated after 2026-09-05, so the position stays empty, and the days between
  // 2026-09-01 and the snapshot are not listed as holes.
  EXPECT_EQ(status.out,
            "sequence status: complete\n"
            "position:        -\n"
            "epoch:           2026-09-05\n"
            "baseline:        2026-09-05\n");
}

}  // namespace
}  // namespace sorbel::e2e
