// A run's progress as its watchers see it: each stage ends once however often it is said to end,
// a long stage says it still runs (only the one at work, and only while it runs), and the lines
// a terminal gets.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/runs/run_progress.h"

namespace sorbel {
namespace {

using namespace std::chrono_literals;

StageFinished progress_end(const std::string& node, NodeStatus status, std::optional<std::uint64_t> rows,
                           std::uint64_t ms, std::optional<std::string> error = std::nullopt) {
  StageFinished f;
  f.node_id = node;
  f.kind = "view";
  f.status = status;
  f.rows = rows;
  f.duration_ms = ms;
  f.error = std::move(error);
  return f;
}

TEST(RunProgressEvents, EachStageEndsOnceAndTheTotalHolds) {
  std::vector<std::string> seen;
  RunProgressSink sink;
  sink.on_stage_finished = [&](const RunProgressPoint& p, const StageFinished& f) {
    seen.push_back(fmt::format("{} {}/{}", f.node_id, p.done, p.total.value_or(0)));
  };
  RunProgress progress(std::move(sink), 10s);
  progress.observe(RunStarted{2});
  progress.observe(StageStarted{"v", "View", "view"});
  progress.observe(progress_end("v", NodeStatus::Ok, std::nullopt, 1));
  progress.observe(StageStarted{"out", "Out", "sink"});
  progress.observe(progress_end("out", NodeStatus::Ok, 5, 2));
  // The row fill of the view: not a third stage.
  progress.observe(progress_end("v", NodeStatus::Ok, 5, 1));
  EXPECT_EQ(seen, (std::vector<std::string>{"v 1/2", "out 2/2"}));
}

TEST(RunProgressEvents, OnlyTheStageAtWorkSaysItStillRuns) {
  std::mutex mu;
  std::vector<std::string> beats;
  RunProgressSink sink;
  sink.on_still_running = [&](const RunProgressPoint&, const RunningStage& s) {
    std::lock_guard lock(mu);
    beats.push_back(fmt::format("{} {}", s.node_id, s.beat));
  };
  RunProgress progress(std::move(sink), 60ms);
  progress.observe(RunStarted{2});
  // A view whose end waits for its reader, then the reader that works.
  progress.observe(StageStarted{"view", "View", "view"});
  progress.observe(StageStarted{"slow", "Slow", "sink"});
  std::this_thread::sleep_for(200ms);
  progress.observe(progress_end("slow", NodeStatus::Ok, 1, 200));
  std::size_t while_running = 0;
  {
    std::lock_guard lock(mu);
    while_running = beats.size();
    ASSERT_GE(beats.size(), 2u);
    EXPECT_EQ(beats[0], "slow 1");
    EXPECT_EQ(beats[1], "slow 2");
    for (const std::string& beat : beats) EXPECT_TRUE(beat.starts_with("slow ")) << beat;
  }
  // Once it ended, nothing more comes, although the view has not ended yet.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(beats.size(), while_running);
}

TEST(RunProgressEvents, TerminalLines) {
  std::string text;
  auto progress = terminal_run_progress([&](const std::string& line) { text += line; }, 10s);
  progress->observe(RunStarted{3});
  progress->observe(StageStarted{"src", "Input", "view"});
  progress->observe(StageStarted{"bare", "bare", "view"});
  progress->observe(progress_end("src", NodeStatus::Ok, 44691, 1250));
  progress->observe(progress_end("bare", NodeStatus::Ok, std::nullopt, 3));
  progress->observe(progress_end("chk", NodeStatus::Error, std::nullopt, 12, "Invalid Input Error: 2 rows\nLINE 1: ..."));
  EXPECT_EQ(text,
            "  started  src (Input)\n"
            "  started  bare\n"
            "  ok       src (44691 rows) in 1.2 s [1 of 3]\n"
            "  ok       bare in 3 ms [2 of 3]\n"
            "  error    chk in 12 ms [3 of 3]\n"
            "  Invalid Input Error: 2 rows\n");
  for (const auto& [ms, shown] : std::vector<std::pair<int, std::string>>{
           {0, "0 ms"}, {999, "999 ms"}, {1000, "1.0 s"}, {9250, "9.2 s"}, {61000, "61.0 s"}})
    EXPECT_EQ(progress_duration_text(std::chrono::milliseconds(ms)), shown);
}

}  // namespace
}  // namespace sorbel
