// Importing an older console's panel-schedules.json into schedules.json: what a member becomes,
// which members are skipped, and that a second start appends nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/orchestration/schedules/panel_schedules.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// Each call overwrites the panel file and runs one import, so a second call on the same directory
// plays a later start. If the result can't be loaded, the failure is recorded and an empty list
// returned, which the callers' size checks then catch.
std::vector<Schedule> panel_import(const fs::path& ws, const std::string& panel, std::string* printed = nullptr) {
  e2e::write_text(ws / "panel-schedules.json", panel);
  testing::internal::CaptureStderr();
  import_panel_schedules(ws);
  // Fetched even when the caller does not want it: this call ends the capture, and GoogleTest
  // allows only one stderr capture at a time.
  std::string err = testing::internal::GetCapturedStderr();
  if (printed) *printed = err;
  auto loaded = load_schedules(ws);
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : std::vector<Schedule>{};
}

TEST(PanelScheduleImport, CronMemberBecomesAScheduleOnceAcrossStarts) {
  TempDir dir;
  std::string printed;
  auto schedules = panel_import(dir.path(), R"({"p1": {"cron": "  0 9 * * 1 ", "enabled": true}})", &printed);
  EXPECT_EQ(printed, "sorbel-runner: imported schedules from " + (dir.path() / "panel-schedules.json").string() +
                         " into schedules.json\n");
  ASSERT_EQ(schedules.size(), 1u);
  const Schedule& s = schedules[0];
  // The id is the member's key behind "panel-". The key also serves as pipeline id and as name.
  EXPECT_EQ(s.id, "panel-p1");
  EXPECT_EQ(s.pipeline_id, "p1");
  EXPECT_EQ(s.name, "p1");
  EXPECT_TRUE(s.enabled);
  // The blanks around the cron text are trimmed before it is stored.
  EXPECT_EQ(s.kind, ScheduleKind(CronKind{"0 9 * * 1"}));
  // The member gives no misfire policy or bounds, so these are the values an import fills in.
  EXPECT_EQ(s.misfire, MisfirePolicy::Skip);
  EXPECT_EQ(s.catchup, (Bounds{31, 45}));
  EXPECT_FALSE(s.last_run_at);

  // A second start finds p1 scheduled: nothing is appended, the line is printed again.
  schedules = panel_import(dir.path(), R"({"p1": {"cron": "0 10 * * *", "enabled": true}})", &printed);
  EXPECT_EQ(schedules.size(), 1u);
  // The stored cron stays at nine although the panel file now says ten: once a pipeline has a
  // schedule, later edits in the panel file do not reach it.
  EXPECT_EQ(schedules[0].kind, ScheduleKind(CronKind{"0 9 * * 1"}));
  EXPECT_NE(printed.find("imported schedules"), std::string::npos);
}

TEST(PanelScheduleImport, MembersWithoutATimingAreSkipped) {
  TempDir dir;
  // An interval of 0 and a cron of blanks count as no timing, just like a member with neither key.
  // The last two members have a timing, so odd values in their other keys fall back to defaults
  // and do not cost them the import.
  auto schedules = panel_import(dir.path(), R"({
    "zero": {"intervalMinutes": 0, "enabled": true},
    "none": {"enabled": true},
    "blank": {"cron": "   "},
    "five": {"intervalMinutes": 5, "timezone": " Europe/Oslo ", "misfire": "all"},
    "odd": {"intervalMinutes": 5, "enabled": "yes", "timezone": "  ", "misfire": "sometimes"}
  })");
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(schedules[0].pipeline_id, "five");
  // Minutes become seconds: 5 * 60 = 300.
  EXPECT_EQ(schedules[0].kind, ScheduleKind(IntervalKind{300}));
  // A missing "enabled" reads as false, and so does the string "yes" below, so a schedule starts
  // firing only on a real true.
  EXPECT_FALSE(schedules[0].enabled);
  EXPECT_EQ(schedules[0].timezone, std::optional<std::string>("Europe/Oslo"));
  EXPECT_EQ(schedules[0].misfire, MisfirePolicy::All);
  EXPECT_EQ(schedules[1].pipeline_id, "odd");
  EXPECT_FALSE(schedules[1].enabled);
  EXPECT_FALSE(schedules[1].timezone);
  EXPECT_EQ(schedules[1].misfire, MisfirePolicy::Skip);
}

TEST(PanelScheduleImport, NothingToImportTouchesNothing) {
  // Text that is no JSON is passed over as quietly as an empty object. Each input gets its own
  // directory, so no file from one can hide a fault in the next.
  for (const std::string panel : {"{}", "[1]", "not json"}) {
    TempDir dir;
    e2e::write_text(dir.path() / "panel-schedules.json", panel);
    testing::internal::CaptureStderr();
    import_panel_schedules(dir.path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << panel;
    EXPECT_FALSE(fs::exists(schedules_path(dir.path()))) << panel;
    // No lock directory either: the import finds out that it has nothing to do before it takes a
    // lock.
    EXPECT_FALSE(fs::exists(dir.path() / ".sorbel" / "locks")) << panel;
  }
}

TEST(PanelScheduleImport, UnreadableSchedulesAreNamedAndLeftAlone) {
  TempDir dir;
  e2e::write_text(schedules_path(dir.path()), "{broken");
  e2e::write_text(dir.path() / "panel-schedules.json", R"({"p1": {"cron": "0 9 * * 1"}})");
  testing::internal::CaptureStderr();
  import_panel_schedules(dir.path());
  std::string printed = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, so this is a prefix test. The parser's own
  // wording after it is left open.
  EXPECT_EQ(printed.rfind("sorbel-runner: could not import " + (dir.path() / "panel-schedules.json").string() +
                              ": Parse schedules.json: ",
                          0),
            0u)
      << printed;
  // An import that started from an empty list here would have overwritten schedules someone could
  // still repair by hand.
  EXPECT_EQ(e2e::read_text(schedules_path(dir.path())), "{broken");
}

}  // namespace
}  // namespace sorbel
