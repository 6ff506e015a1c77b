#include "engine/exec/duckdb/failure_origin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sorbel {
namespace {

PlanStage origin_stage(const std::string& id, bool sink = false) {
  PlanStage stage;
  stage.node_id = id;
  if (sink) stage.sink.emplace();
  return stage;
}

// The views a failed stage read, in run order: through other views, never through a sink or a
// stage already computed whole, and never the stages after it.
TEST(FailureOrigin, UpstreamViewsAreWhatTheFailedStageReadInRunOrder) {
  // a -> b -> d(failed) <- c;  e (a sink fed by a) and f (after d) are not read by d; s -> b
  // where s is settled (copied into a table), so what only feeds s is not searched.
  const std::vector<PlanStage> stages = {origin_stage("z"), origin_stage("s"), origin_stage("a"),
                                         origin_stage("e", true), origin_stage("b"), origin_stage("c"),
                                         origin_stage("d", true), origin_stage("f")};
  const std::map<std::string, std::vector<std::string>> sources_of = {
      {"s", {"z"}}, {"b", {"a", "s", "e"}}, {"d", {"b", "c"}}, {"e", {"a"}}, {"f", {"d"}}};
  auto settled = [&](std::size_t i) { return stages[i].node_id == "s"; };
  EXPECT_EQ(upstream_views(stages, 6, sources_of, settled), (std::vector<std::size_t>{2, 4, 5}));
  EXPECT_EQ(upstream_views(stages, 6, sources_of, nullptr), (std::vector<std::size_t>{0, 1, 2, 4, 5}));
  EXPECT_TRUE(upstream_views(stages, 0, sources_of, settled).empty());
}

TEST(FailureOrigin, TheViewReportsTheErrorWithoutTheReadersStatement) {
  struct Case {
    std::string failure, headline, blamed;
  };
  for (const Case& c : std::vector<Case>{
           {"Conversion Error: Could not convert string 'abc' to INT64\n\nLINE 5: ... \"src\") TO 'o.csv'\n"
            "                                 ^",
            "Conversion Error: Could not convert string 'abc' to INT64",
            "Conversion Error: Could not convert string 'abc' to INT64"},
           {"\n  Invalid Input Error: qa.range: 1 row(s) failed  \n", "Invalid Input Error: qa.range: 1 row(s) failed",
            "Invalid Input Error: qa.range: 1 row(s) failed"},
           // A line that only starts with LINE is part of the message.
           {"Binder Error: x\nLINES are fine", "Binder Error: x", "Binder Error: x\nLINES are fine"},
           {"", "", ""}}) {
    EXPECT_EQ(duckdb_error_headline(c.failure), c.headline) << c.failure;
    EXPECT_EQ(blamed_message(c.failure), c.blamed) << c.failure;
  }
}

TEST(FailureOrigin, TheSearchMayTakeTwiceWhatTheStageTookAndAtLeastHalfAMinute) {
  EXPECT_EQ(failure_probe_time_limit(0), std::chrono::milliseconds(30'000));
  EXPECT_EQ(failure_probe_time_limit(40'000), std::chrono::milliseconds(80'000));
  EXPECT_GT(failure_probe_time_limit(UINT64_MAX), std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace sorbel
