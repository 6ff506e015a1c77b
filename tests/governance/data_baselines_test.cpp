// The read side of data baselines over real files in a scratch workspace: paths, medians,
// pending, the comparison report and the one-line summary.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/governance/data_baselines.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_util::J;

// Each test gets a folder of its own, so what one accepts or observes cannot show up in another.
// The helpers write both files for the one node sales/check.
class BaselineWorkspace : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id and a random number keep test processes that run at the same time out of each
    // other's folders.
    ws_ = fs::temp_directory_path() / ("sorbel_baselines_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    fs::create_directories(ws_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the code under test reads it. A second put to the same path replaces the old content.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Takes the bare JSON array, oldest profile first, and wraps it in the document form that the
  // loader expects.
  void accept(const std::string& profiles_json) {
    put(baseline_profiles_path(ws_, "sales", "check"), R"({"profiles": )" + profiles_json + "}");
  }
  // Writes the text as given, with no wrapping, so tests can also store an observation that is not
  // an object.
  void observe(const std::string& doc) { put(baseline_observed_path(ws_, "sales", "check"), doc); }
  fs::path ws_;
};

std::vector<Json> profile_list(const char* text) {
  // The array needs a name: begin and end must come from the same object, which two separate J
  // calls would not give.
  Json a = J(text);
  return std::vector<Json>(a.begin(), a.end());
}

TEST(BaselineMedian, MiddleValueOrMeanOfTheTwo) {
  // The values are out of order on purpose: the middle one as written is 300, the median 200.
  EXPECT_EQ(median_of_metric(profile_list(R"([{"row_count": 100}, {"row_count": 300}, {"row_count": 200}])"), "row_count"), 200.0);
  // An even count, with a float among the integers: sorted 100, 200, 300, 400, so the mean of the
  // middle two is (200 + 300) / 2 = 250.
  EXPECT_EQ(median_of_metric(profile_list(R"([{"row_count": 100}, {"row_count": 200.0}, {"row_count": 400}, {"row_count": 300}])"), "row_count"), 250.0);
  EXPECT_EQ(median_of_metric(profile_list(R"([{"row_count": 7}])"), "row_count"), 7.0);
  // Non-objects, other keys and non-numbers are passed over.
  EXPECT_EQ(median_of_metric(profile_list(R"([5, {"row_count": "9"}, {"x": 1}])"), "row_count"), std::nullopt);
  std::string many = "[";
  // Builds 25 entries from 25 down to 1, with the last closing the array instead of adding a
  // comma. The 13th of the sorted values is 13.
  for (int i = 25; i >= 1; --i) many += R"({"m": )" + std::to_string(i) + (i > 1 ? "}, " : "}]");
  EXPECT_EQ(median_of_metric(profile_list(many.c_str()), "m"), 13.0);
}

TEST(BaselineSummary, CountsAndShortestMedian) {
  EXPECT_EQ(baseline_profiles_summary({}), "no accepted profiles");
  EXPECT_EQ(baseline_profiles_summary(profile_list(R"([{"row_count": 10}, {"row_count": 11}])")),
            "2 accepted profile(s), median row_count 10.5");
  EXPECT_EQ(baseline_profiles_summary(profile_list(R"([{"row_count": 1250}])")),
            "1 accepted profile(s), median row_count 1250");
  // The shortest form of this number would be 1e+17, so the summary must write whole numbers out
  // in full digits.
  EXPECT_EQ(baseline_profiles_summary(profile_list(R"([{"row_count": 1e17}])")),
            "1 accepted profile(s), median row_count 100000000000000000");
  // No profile has a row_count, so there is no median and that clause is dropped. The profiles are
  // still counted.
  EXPECT_EQ(baseline_profiles_summary(profile_list(R"([{"a": 1}, {"a": 2}, {"a": 3}])")), "3 accepted profile(s)");
}

TEST_F(BaselineWorkspace, PathsUseFileSafeNames) {
  // The slash becomes an underscore, so a pipeline name cannot add a folder level.
  EXPECT_EQ(baselines_dir(ws_, "sales/eu"), ws_ / "state" / "sales_eu" / "baselines");
  EXPECT_EQ(baseline_profiles_path(ws_, "p", "node:1"), ws_ / "state" / "p" / "baselines" / "node_1.json");
  EXPECT_EQ(baseline_observed_path(ws_, "p", "n"), ws_ / "state" / "p" / "baselines" / "n.observed.json");
  // Nothing of the name is left: the folder stays inside the workspace's state.
  EXPECT_EQ(baselines_dir(ws_, ".."), ws_ / "state" / "pipeline" / "baselines");
}

TEST_F(BaselineWorkspace, MissingOrMalformedFilesReadAsAbsent) {
  EXPECT_TRUE(load_accepted_profiles(ws_, "sales", "check").empty());
  BaselineReport empty = baseline_report(ws_, "sales", "check");
  // With no files at all the report is still complete: unknown values are null, lists are empty,
  // and nothing is pending because no profile was observed.
  EXPECT_EQ(baseline_status_to_value(empty), J(R"({"pipeline": "sales", "node": "check", "accepted": 0,
    "observedAt": null, "observedStatus": null, "pending": false, "violations": [], "metrics": []})"));

  // These are cut-off JSON, profiles that are not an array, a missing profiles member and a
  // document that is not an object. Each reads as an empty history, not as an error.
  for (const char* bad : {"{", R"({"profiles": {"row_count": 1}})", R"({"other": []})", "[1]"}) {
    put(baseline_profiles_path(ws_, "sales", "check"), bad);
    EXPECT_TRUE(load_accepted_profiles(ws_, "sales", "check").empty()) << bad;
  }
  observe(R"(["not", "an", "object"])");
  BaselineStatus s = baseline_node_status(ws_, "sales", "check");
  EXPECT_EQ(s.observedAt, std::nullopt);
  EXPECT_FALSE(s.pending);
}

TEST_F(BaselineWorkspace, PendingUntilTheObservedProfileIsTheNewestAccepted) {
  // With no accepted history, any observed profile is waiting to be accepted, so pending is true
  // at accepted 0.
  observe(R"({"at": "2026-01-02T03:04:05+00:00", "status": "first_run", "violations": [], "profile": {"row_count": 5}})");
  BaselineStatus first = baseline_node_status(ws_, "sales", "check");
  EXPECT_EQ(first.accepted, 0u);
  EXPECT_TRUE(first.pending);
  EXPECT_EQ(first.observedAt, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(first.observedStatus, "first_run");

  // Equal as values: member order and 5 against 5.0 do not matter.
  accept(R"([{"row_count": 9}, {"b": 1, "row_count": 5.0}])");
  observe(R"({"status": "ok", "profile": {"row_count": 5, "b": 1}})");
  EXPECT_FALSE(baseline_node_status(ws_, "sales", "check").pending);
  observe(R"({"status": "violation", "profile": {"row_count": 6, "b": 1}})");
  EXPECT_TRUE(baseline_node_status(ws_, "sales", "check").pending);
  // Only the newest accepted profile counts.
  observe(R"({"profile": {"row_count": 9}})");
  // The observed 9 equals the older accepted profile, but the newest one holds 5.0 and "b", so
  // accepting would still change the baseline.
  EXPECT_TRUE(baseline_node_status(ws_, "sales", "check").pending);
}

TEST_F(BaselineWorkspace, ReportComparesEveryMetricWithTheMedian) {
  // "old::max" stands in one of the three profiles, so its median is taken over that single value,
  // 4. "__groups" holds an object, not a number.
  accept(R"([{"row_count": 100, "id::null_count": 0, "__groups": {"a": 1}, "old::max": 4},
             {"row_count": 100, "id::null_count": 0},
             {"row_count": 100, "id::null_count": 0}])");
  observe(R"({"at": "2026-01-02T03:04:05.5+00:00", "status": "violation",
              "violations": ["row_count rose by 20%"],
              "profile": {"row_count": 120, "id::null_count": 3, "new::min": 1, "__groups": {"a": 2}}})");
  BaselineReport report = baseline_report(ws_, "sales", "check");
  // The metrics are those of either side, sorted by name. row_count gives (120 - 100) / 100 = 20
  // percent. The change is null where a side is missing and also for id::null_count, whose
  // baseline of 0 cannot be divided by.
  EXPECT_EQ(baseline_status_to_value(report), J(R"({"pipeline": "sales", "node": "check", "accepted": 3,
    "observedAt": "2026-01-02T03:04:05.5+00:00", "observedStatus": "violation", "pending": true,
    "violations": ["row_count rose by 20%"],
    "metrics": [
      {"metric": "__groups", "baseline": null, "observed": null, "changePct": null},
      {"metric": "id::null_count", "baseline": 0.0, "observed": 3.0, "changePct": null},
      {"metric": "new::min", "baseline": null, "observed": 1.0, "changePct": null},
      {"metric": "old::max", "baseline": 4.0, "observed": null, "changePct": null},
      {"metric": "row_count", "baseline": 100.0, "observed": 120.0, "changePct": 20.0}]})"));
  // Whole values keep their fraction when printed; the count stays an integer.
  const std::string printed = baseline_status_to_json_pretty(report);
  // The printed text is searched because the comparison of values above treats 100 and 100.0 as
  // equal and could not notice a lost fraction.
  EXPECT_NE(printed.find(R"("baseline": 100.0,)"), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"("accepted": 3,)"), std::string::npos);

  // A violation list with a non-text entry reads as empty.
  observe(R"({"violations": ["a", 1], "profile": {"row_count": 1}})");
  // One bad entry empties the whole list: "a" is not kept on its own.
  EXPECT_TRUE(baseline_report(ws_, "sales", "check").violations.empty());
}

}  // namespace
}  // namespace sorbel
