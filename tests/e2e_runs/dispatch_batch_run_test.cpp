#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/exec/loop/dispatch_batch.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class DispatchBatch : public WorkspaceTest {
 protected:
  fs::path only_batch() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(ws() / "batches")) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files[0];
  }
};

TEST_F(DispatchBatch, WritesOneLinePerItemAndWarnsOfSharedTargets) {
  fs::create_directories(ws() / "pipelines");
  write_file(ws() / "pipelines" / "child.json",
             copy_pipeline("in.csv", (ws() / "out" / "${region}.csv").string()));
  std::vector<DispatchItem> items = {{{{"region", "eu"}, {"b", "2"}, {"a", "1"}}, std::string("eu")},
                                     {{{"region", "eu"}}, std::nullopt},
                                     {{{"region", "eu"}}, std::nullopt}};
  RetryPolicy retry{3, "exponential", 5, 60};
  auto summary = dispatch_queue_batch("orders.daily/eu", "child", items, retry);
  ASSERT_TRUE(summary) << summary.error().display();
  fs::path file = only_batch();
  EXPECT_TRUE(file.filename().string().starts_with("orders_daily_eu-"));
  std::istringstream lines(read_file(file));
  std::string first;
  std::getline(lines, first);
  std::string batch = file.stem().string();
  EXPECT_EQ(first, R"({"v":1,"batch":")" + batch +
                       R"(","index":0,"item":"eu","child":"child","vars":{"a":"1","b":"2","region":"eu"},"retry":{"maxAttempts":3,"backoff":"exponential","initialSeconds":5,"maxSeconds":60}})");
  std::string second;
  std::getline(lines, second);
  EXPECT_EQ(Json::parse(second).contains("item"), false);
  EXPECT_TRUE(summary->starts_with("queued 3 item(s) to " + file.string() +
                                  " - nothing has run yet; start a worker to pick them up\n"
                                  "sorbel: heads up - "))
      << *summary;
  EXPECT_NE(summary->find("1 target(s) are written by more than one item (3 items write "),
            std::string::npos) << *summary;
  EXPECT_NE(summary->find("eu.csv). Workers run items at the same time"), std::string::npos)
      << *summary;
  EXPECT_EQ(summary->find("could not be checked"), std::string::npos);
}

TEST_F(DispatchBatch, UncheckedAndCleanItems) {
  fs::create_directories(ws() / "pipelines");
  write_file(ws() / "pipelines" / "child.json",
             copy_pipeline("in.csv", (ws() / "out" / "${region}.csv").string()));
  auto mixed = dispatch_queue_batch("n", "child", {{{{"region", "eu"}}, {}}, {{{"region", "us"}}, {}}},
                                    std::nullopt);
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->ends_with(
      "\nsorbel: 2 item(s) write to targets nothing else in the batch writes, so they are safe to "
      "run at the same time"))
      << *mixed;

  auto missing = dispatch_queue_batch("m", "no-such-child", {{{}, {}}}, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->ends_with(
      "\nsorbel: heads up - 1 item(s) could not be checked, so this is not a clean bill of health"))
      << *missing;

  auto empty = dispatch_queue_batch("e", "child", {}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->starts_with("queued 0 item(s) to "));
  EXPECT_TRUE(empty->ends_with("\nsorbel: 0 item(s) write to targets nothing else in the batch "
                               "writes, so they are safe to run at the same time"));
  for (const auto& e : fs::directory_iterator(ws() / "batches"))
    EXPECT_EQ(e.path().extension(), ".ndjson") << "temporary file left: " << e.path();
}

TEST(DispatchBatchNoWorkspace, IsAConfigError) {
  testing_support::EnvOverride env("SORBEL_WORKSPACE", std::nullopt);
  auto r = dispatch_queue_batch("n", "child", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::config(
                           "dispatch \"queue\" needs a workspace (SORBEL_WORKSPACE) to write the "
                           "batch into"));
}

TEST(DispatchBatchName, NodeIdAndMilliseconds) {
  using namespace std::chrono;
  sys_days day = year{2025} / January / 1;
  auto at = system_clock::time_point(day) + hours(12) + milliseconds(123);
  EXPECT_EQ(batch_name("fan out", at), "fan_out-20250101T120000123");
  EXPECT_EQ(batch_name("é-x", at), "_-x-20250101T120000123");
}

}  // namespace
}  // namespace sorbel
