// The write side of data baselines over a scratch workspace, and the listing the `baseline`
// command and the console share: which files count as a node's baseline, how far the accepted
// history is cut, what a refused accept leaves behind, and what each change writes to the
// audit log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/file.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/governance/baseline_changes.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

class BaselineChanges : public testing::Test {
 protected:
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    write_file(p, text);
  }
  void observe_rows(int rows) {
    put(baseline_observed_path(ws_.path(), "sales", "check"),
        R"({"status": "ok", "profile": {"row_count": )" + std::to_string(rows) + "}}");
  }
  // The row counts of the accepted history, oldest first.
  std::vector<int> accepted_rows() {
    std::vector<int> out;
    for (const Json& p : load_accepted_profiles(ws_.path(), "sales", "check"))
      out.push_back(p["row_count"].get<int>());
    return out;
  }
  std::string audit() { return read_file(ws_.path() / "logs" / "audit.ndjson"); }
  ScratchDir ws_;
};

TEST_F(BaselineChanges, ListHoldsAcceptedDocumentsOrderedByPipelineThenNode) {
  const fs::path state = ws_.path() / "state";
  put(state / "b" / "baselines" / "x.json", R"({"profiles": []})");
  put(state / "a" / "baselines" / "z.json", R"({"profiles": [{"row_count": 1}]})");
  put(state / "a" / "baselines" / "y.json", R"({"profiles": []})");
  // Not baselines: an observation without an accepted document, another extension, a
  // pipeline folder without a baselines folder.
  put(state / "a" / "baselines" / "w.observed.json", R"({"profile": {"row_count": 1}})");
  put(state / "a" / "baselines" / "notes.txt", "x");
  fs::create_directories(state / "c");

  std::vector<std::string> listed;
  for (const BaselineStatus& s : list_baselines(ws_.path())) listed.push_back(s.pipeline + "/" + s.node);
  EXPECT_EQ(listed, (std::vector<std::string>{"a/y", "a/z", "b/x"}));
  EXPECT_TRUE(list_baselines(ws_.path() / "missing").empty());
}

TEST_F(BaselineChanges, AcceptKeepsTheNewestProfilesAndAuditsWhatItReplaced) {
  for (int rows : {5, 6, 7}) {
    observe_rows(rows);
    auto report = accept_baseline(ws_.path(), "sales", "check", 2);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_FALSE(report->pending);
  }
  EXPECT_EQ(accepted_rows(), (std::vector<int>{6, 7}));
  // A history of 0 still keeps the profile just accepted.
  observe_rows(8);
  auto kept = accept_baseline(ws_.path(), "sales", "check", 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->accepted, 1u);
  EXPECT_EQ(accepted_rows(), (std::vector<int>{8}));

  const std::string log = audit();
  EXPECT_NE(log.find(R"("action":"baseline.accept","target":"sales/check","outcome":"allowed",)"
                     R"("detail":"was no accepted profiles - now 1 accepted profile(s), median row_count 5"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("detail":"was 2 accepted profile(s), median row_count 6.5 - now 1 accepted )"
                     R"(profile(s), median row_count 8"})"),
            std::string::npos)
      << log;
}

TEST_F(BaselineChanges, AcceptWithoutAMeasuredProfileChangesNothing) {
  auto none = accept_baseline(ws_.path(), "sales", "check", 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Config);
  EXPECT_EQ(none.error().message(),
            "baseline: sales/check has no measured profile to accept. Run the pipeline first - accepting is "
            "promoting what a run saw, not inventing a number.");
  for (const char* observed : {R"({"status": "ok"})", R"([{"profile": {}}])"}) {
    put(baseline_observed_path(ws_.path(), "sales", "check"), observed);
    auto refused = accept_baseline(ws_.path(), "sales", "check", 10);
    ASSERT_FALSE(refused) << observed;
    EXPECT_EQ(refused.error().display(), "config: baseline: sales/check observation has no profile");
  }
  EXPECT_FALSE(fs::exists(baseline_profiles_path(ws_.path(), "sales", "check")));
  EXPECT_FALSE(fs::exists(ws_.path() / "logs"));
}

TEST_F(BaselineChanges, ClearDropsTheHistoryAndCountsWhatWasThere) {
  put(baseline_profiles_path(ws_.path(), "sales", "check"), R"({"profiles": [{"row_count": 4}, {"row_count": 6}]})");
  auto dropped = clear_baseline(ws_.path(), "sales", "check");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 2u);
  EXPECT_FALSE(fs::exists(baseline_profiles_path(ws_.path(), "sales", "check")));
  // Clearing again is no error: nothing was there.
  auto again = clear_baseline(ws_.path(), "sales", "check");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  const std::string log = audit();
  EXPECT_NE(log.find(R"("detail":"cleared 2 accepted profile(s), median row_count 5"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("detail":"cleared no accepted profiles"})"), std::string::npos) << log;
}

// A second writer (the runner while the MCP server accepts, say) waits for the node's lock and,
// when it stays held, gives up without touching the history.
TEST_F(BaselineChanges, AcceptWaitsForTheNodesStoreLock) {
  put(baseline_profiles_path(ws_.path(), "sales", "check"), R"({"profiles": [{"row_count": 4}]})");
  observe_rows(9);
  auto held = acquire_store_lock(ws_.path(), "state/sales/baselines/check.json");
  ASSERT_TRUE(held) << held.error().display();
  auto refused = accept_baseline(ws_.path(), "sales", "check", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Timed out waiting to write state/sales/baselines/check.json");
  EXPECT_EQ(accepted_rows(), (std::vector<int>{4}));
  EXPECT_FALSE(fs::exists(ws_.path() / "logs"));
}

}  // namespace
}  // namespace sorbel
