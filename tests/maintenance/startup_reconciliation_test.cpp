// The start-up repair of publication events: which successful runs get their missing event
// back, which are left alone (already present, before the prune point, not a publication),
// and that a second start adds nothing.

#include <gtest/gtest.h>

#include <string>

#include "engine/maintenance/startup_reconciliation.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_history.h"
#include "engine/records/run_recording.h"
#include "tests/records/run_records_support.h"
#include "tests/support/test_files.h"

namespace sorbel {
namespace {

using namespace run_records_support;

void startup_write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  testing_support::write_file(path, text);
}

RunRecord startup_published(std::string at, std::optional<std::string> run_id) {
  RunRecord r = record_at(std::move(at));
  r.run_id = std::move(run_id);
  r.assets.push_back(AssetTouch{"warehouse.orders", "write", 3});
  return r;
}

class StartupRepair : public Workspace {
 protected:
  void SetUp() override {
    startup_write(ws() / "orders.json", R"({"nodes": []})");
    // A second file of the same name shares the one history; it must not double the repair.
    startup_write(ws() / "more" / "orders.json", R"({"nodes": []})");
    startup_write(ws() / "broken.json", "not json");
  }
  void history(const std::vector<RunRecord>& records) {
    for (const RunRecord& r : records) ASSERT_TRUE(record_run_history(ws(), "orders", r));
    // Recording appended the events; the repair starts from a log that lost them.
    std::filesystem::remove(ws() / ".sorbel" / "materializations.ndjson");
  }
  std::vector<std::string> logged_times() {
    std::vector<std::string> times;
    for (const Event& e : read_materialization_events(ws())) times.push_back(e.committedAt);
    return times;
  }
};

TEST_F(StartupRepair, RebuildsEachMissingPublicationOnce) {
  RunRecord failed = startup_published("2026-03-01T09:00:00+00:00", "r-failed");
  failed.status = "error";
  RunRecord read_only = record_at("2026-03-01T10:00:00+00:00");
  history({startup_published("2026-03-01T08:00:00+00:00", "r1"), failed, read_only,
           startup_published("2026-03-01T11:00:00+00:00", std::nullopt)});
  testing::internal::CaptureStderr();
  EXPECT_EQ(reconcile_workspace_on_start(ws()), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sorbel: 2 publication event(s) were missing from the log and have been rebuilt\n");
  EXPECT_EQ(logged_times(), (std::vector<std::string>{"2026-03-01T08:00:00+00:00", "2026-03-01T11:00:00+00:00"}));

  testing::internal::CaptureStderr();
  EXPECT_EQ(reconcile_workspace_on_start(ws()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(logged_times().size(), 2u);
}

TEST_F(StartupRepair, KeysAndThePrunePointDecideWhatIsMissing) {
  history({startup_published("2026-03-01T07:00:00+00:00", "old"),
           startup_published("2026-03-01T08:00:00+00:00", "at-marker"),
           startup_published("2026-03-01T09:00:00+00:00", "present"),
           startup_published("2026-03-01T10:00:00+00:00", "r-with-id")});
  startup_write(pruned_marker_path(ws()), "2026-03-01T08:00:00+00:00\n");
  // Present as logged: the same pipeline, run id and time.
  Event present{"mat-1", "orders", "present", std::nullopt, std::nullopt, "manual", "2026-03-01T09:00:00+00:00",
                {"warehouse.orders"}};
  // Same time, but without a run id: it does not cover the run that has one.
  Event no_id{"mat-2", "orders", std::nullopt, std::nullopt, std::nullopt, "manual", "2026-03-01T10:00:00+00:00",
              {"warehouse.orders"}};
  ASSERT_TRUE(append_materialization_event(ws(), present));
  ASSERT_TRUE(append_materialization_event(ws(), no_id));

  testing::internal::CaptureStderr();
  EXPECT_EQ(reconcile_workspace_on_start(ws()), 2u);  // "at-marker" and "r-with-id"
  testing::internal::GetCapturedStderr();
  std::vector<std::string> runs;
  for (const Event& e : read_materialization_events(ws())) runs.push_back(e.runId.value_or("-"));
  EXPECT_EQ(runs, (std::vector<std::string>{"present", "-", "at-marker", "r-with-id"}));
}

TEST(StartupRepairEmpty, EmptyWorkspaceGetsNoEventLog) {
  ScratchDir dir;
  testing::internal::CaptureStderr();
  EXPECT_EQ(reconcile_workspace_on_start(dir.path()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".sorbel" / "materializations.ndjson"));
}

}  // namespace
}  // namespace sorbel
