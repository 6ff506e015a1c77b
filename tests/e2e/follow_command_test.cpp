// `sorbel-runner follow`: passes run by the real runner and DuckDB, their lines, records and
// session file, the stop on a failed pass, the run lock, the sweep of dead sessions, a stop by
// signal, and the argument errors.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/exec/run_records/lock.h"
#include "engine/orchestration/follow_sessions.h"
#include "engine/records/run_receipts.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kFollowCopy = R"({"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";

constexpr const char* kFollowBroken = R"({"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "no_such.csv"}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";

class FollowCommand : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir.path() / "in.csv", "id\n1\n2\n3\n");
    write_text(dir.path() / "copy.json", kFollowCopy);
    write_text(dir.path() / "broken.json", kFollowBroken);
  }
  ProcResult follow(std::vector<std::string> args) {
    args.insert(args.begin(), "follow");
    return run_runner(args, dir.path());
  }
  // The only session file of the workspace.
  FollowSession only_session() {
    std::vector<FollowSession> found;
    for (const auto& e : fs::directory_iterator(dir.path() / "runs" / "follow"))
      if (e.path().extension() == ".json") found.push_back(*parse_follow_session(read_text(e.path())));
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? FollowSession{} : found[0];
  }
  TempDir dir;
};

TEST_F(FollowCommand, PassesAreReportedRecordedAndTheSessionStopped) {
  auto r = follow({"copy.json", "--max-batches", "2", "--idle-ms", "0"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_TRUE(out[0].starts_with("batch 1             3 rows  ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("batch 2             3 rows  ")) << out[1];
  EXPECT_TRUE(out[0].ends_with(" ms"));
  auto err = lines_of(r.err);
  ASSERT_GE(err.size(), 4u) << r.err;
  EXPECT_EQ(err[0], "sorbel-runner follow: copy.json (workspace .), idle 0ms, on error: stop");
  EXPECT_EQ(err[1], "  Ctrl-C stops after the batch in flight finishes.");
  EXPECT_TRUE(err[2].starts_with("  session follow-copy-")) << err[2];
  EXPECT_TRUE(err.back().starts_with("follow: 2 poll(s), 2 run(s), 6 row(s), 0 failed, ")) << err.back();
  EXPECT_TRUE(err.back().ends_with("s elapsed"));

  FollowSession s = only_session();
  EXPECT_EQ("  session " + s.sessionId, err[2]);
  EXPECT_EQ(s.state, "stopped");
  EXPECT_FALSE(s.pid);
  EXPECT_EQ(s.pollCount, 2u);
  EXPECT_EQ(s.runCount, 2u);
  EXPECT_EQ(s.pipelinePath, "copy.json");
  EXPECT_FALSE(s.lastError);
  EXPECT_EQ(s.lastPollAt, s.lastEventAt);
  ASSERT_TRUE(s.lastRunId);
  EXPECT_TRUE(s.lastRunId->starts_with("run-follow-copy-"));
  // The pass is a run of its own, with the session as its parent.
  auto receipt = load_run_receipt(dir.path(), *s.lastRunId);
  ASSERT_TRUE(receipt && *receipt) << *s.lastRunId;
  EXPECT_EQ((*receipt)->trigger, "follow");
  EXPECT_EQ((*receipt)->parentRunId, s.sessionId);
  EXPECT_EQ((*receipt)->status, "ok");
  const std::string text = read_text(dir.path() / "runs" / "follow" / (s.sessionId + ".json"));
  EXPECT_EQ(text.find("\"pid\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(FollowCommand, AFailedPassStopsUnlessToldToContinue) {
  // The pass ran and failed: exit 1, as for a failed run; 2 is for a follow that cannot start.
  auto stopped = follow({"broken.json"});
  EXPECT_EQ(stopped.code, 1) << stopped.out << stopped.err;
  EXPECT_TRUE(stopped.out.starts_with("batch 1      FAILED       ")) << stopped.out;
  EXPECT_NE(stopped.err.find("follow: stopping on a failed batch. The saved position did not advance, "
                             "so restarting re-reads the same records.\n"
                             "sorbel-runner follow: "),
            std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("no_such.csv"), std::string::npos);
  EXPECT_EQ(stopped.err.find(" poll(s), "), std::string::npos);  // no summary
  FollowSession s = only_session();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_FALSE(s.pid);
  ASSERT_TRUE(s.lastError);

  fs::remove_all(dir.path() / "runs" / "follow");
  auto continued = follow({"broken.json", "--on-error", "continue", "--max-batches", "+2", "--idle-ms", "0"});
  EXPECT_EQ(continued.code, 1) << continued.err;
  std::size_t failed_lines = 0;  // DuckDB's error text spans several lines
  for (const auto& line : lines_of(continued.out)) failed_lines += line.starts_with("batch ") ? 1 : 0;
  EXPECT_EQ(failed_lines, 2u) << continued.out;
  EXPECT_NE(continued.err.find("follow: 2 poll(s), 2 run(s), 0 row(s), 2 failed, "), std::string::npos)
      << continued.err;
}

// A later follow marks the sessions of dead processes interrupted and leaves everything else.
TEST_F(FollowCommand, TheSweepMarksDeadSessionsInterrupted) {
  const fs::path folder = dir.path() / "runs" / "follow";
  auto session = [](const std::string& id, const std::string& state, std::optional<std::uint32_t> pid) {
    FollowSession s;
    s.sessionId = id;
    s.pipelineName = "other";
    s.pipelinePath = "other.json";
    s.startedAt = "2026-01-01T00:00:00+00:00";
    s.state = state;
    s.pid = pid;
    s.pollCount = 4;
    s.lastError = "kept";
    return s;
  };
  // A process id that cannot be running.
  ASSERT_TRUE(write_follow_session(dir.path(), session("follow-dead-1", "running", 2147483646u)));
  ASSERT_TRUE(write_follow_session(dir.path(), session("follow-nopid-1", "running", std::nullopt)));
  ASSERT_TRUE(write_follow_session(dir.path(), session("follow-alive-1", "running", ::getpid())));
  ASSERT_TRUE(write_follow_session(dir.path(), session("follow-stopped-1", "stopped", std::nullopt)));
  const std::string upper = follow_session_text(session("follow-upper-1", "running", 2147483646u));
  write_text(folder / "follow-upper-1.JSON", upper);
  // A record whose id is not its file name is not rewritten anywhere.
  write_text(folder / "planted.json", follow_session_text(session("../../escaped", "running", std::nullopt)));
  write_text(folder / ".follow-x.tmp", "half");

  auto r = follow({"copy.json", "--max-batches", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto read = [&](const std::string& name) { return parse_follow_session(read_text(folder / name)); };
  auto dead = read("follow-dead-1.json");
  EXPECT_EQ(dead->state, "interrupted");
  EXPECT_FALSE(dead->pid);
  EXPECT_EQ(dead->pollCount, 4u);
  EXPECT_EQ(dead->lastError, "kept");
  EXPECT_EQ(read("follow-nopid-1.json")->state, "interrupted");
  EXPECT_EQ(read("follow-alive-1.json")->state, "running");
  EXPECT_EQ(read("follow-stopped-1.json")->state, "stopped");
  EXPECT_EQ(read_text(folder / "follow-upper-1.JSON"), upper);
  EXPECT_EQ(read("planted.json")->state, "running");
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.json"));
  EXPECT_EQ(read_text(folder / ".follow-x.tmp"), "half");
}

TEST_F(FollowCommand, ASecondFollowOfThePipelineIsRefusedByTheRunLock) {
  auto held = acquire_pipeline_run_lock(dir.path(), "copy");
  ASSERT_TRUE(held);
  auto r = follow({"copy.json", "--max-batches", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("sorbel-runner follow: copy is already running in this workspace")) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "runs" / "follow"));
}

// A stop during the idle wait ends it at once and closes the session normally.
TEST_F(FollowCommand, ASignalStopsTheFollowBetweenPasses) {
  write_text(dir.path() / "in.csv", "id\n");
  BackgroundProgram p(runner_bin(), {"follow", "copy.json", "--idle-ms", "600000"}, dir.path(), {},
                      dir.path() / "f.out", dir.path() / "f.err");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until([&] { return read_text(dir.path() / "f.err").find("  session ") != std::string::npos &&
                                      fs::exists(dir.path() / "out.csv"); },
                         std::chrono::seconds(60)));
  // Past the first pass: its session update is written before the idle wait starts.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : fs::directory_iterator(dir.path() / "runs" / "follow"))
      if (e.path().extension() == ".json" && parse_follow_session(read_text(e.path()))->pollCount == 1) return true;
    return false;
  }, std::chrono::seconds(60)));
  ASSERT_TRUE(p.signal(SIGTERM));
  auto r = p.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(r) << "follow did not stop";
  EXPECT_EQ(r->code, 0) << r->err;
  EXPECT_EQ(r->out, "");  // a pass of 0 rows prints nothing
  EXPECT_NE(r->err.find("follow: 1 poll(s), 1 run(s), 0 row(s), 0 failed, "), std::string::npos) << r->err;
  EXPECT_EQ(only_session().state, "stopped");
}

TEST_F(FollowCommand, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"copy.json", "--max-batches", "0"}, "--max-batches 0 would do nothing; omit it to run until stopped"},
      {{"copy.json", "--max-batches", "-1"}, "--max-batches wants a number, got -1"},
      {{"copy.json", "--idle-ms", "1.5"}, "--idle-ms wants a number, got 1.5"},
      {{"copy.json", "--on-error", "Continue"}, "--on-error takes stop or continue, got Continue"},
      {{"copy.json", "--name"}, "--name needs a value"},
      {{"copy.json", "-x"}, "unknown flag -x"},
      {{"copy.json", "--threads", "2"}, "unknown flag --threads"},
      {{}, "a pipeline path is required (see --help)"},
      {{"missing.json"}, "pipeline file not found: missing.json"},
      {{"--name", "--idle-ms", "5"}, "pipeline file not found: 5"},
  };
  for (const auto& c : cases) {
    auto r = follow(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, "sorbel-runner follow: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel"));  // nothing was locked
  auto help = follow({"p.json", "--name", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("sorbel-runner follow <pipeline.json> [flags]\n")) << help.out;
  EXPECT_TRUE(help.out.ends_with("<workspace>/logs\n\n"));
}

}  // namespace
}  // namespace sorbel::e2e
