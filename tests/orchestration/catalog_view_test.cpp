// The console's catalog view: served from the saved catalog (built only when none exists,
// never rebuilt when stale), with owners, newest writes and freshness limits.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/lineage/asset_catalog.h"
#include "engine/orchestration/freshness/asset_freshness.h"
#include "engine/orchestration/freshness/catalog_view.h"
#include "engine/records/materialization_log.h"
#include "engine/lineage/catalog_forms.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// Parent directories are created first because callers write to nested paths such as
// runs/load.json in a new workspace. Directories that already exist are left alone, so repeated
// calls are fine.
void write_into(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testing_support::write_file(p, text);
}

// 2026-03-01T12:00:00Z, the view's "now" in these tests.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1772366400)};

// "load" reads /raw/in.csv and writes /lake/staged.parquet (and /lake/copy.parquet, whose sink
// declares no columns); "report" reads /lake/staged.parquet.
void write_two_pipelines(const fs::path& ws) {
  // This pipeline has no "name", so the view falls back to the file stem "load" for it. Node
  // "lost" is a sink without a path: it yields no asset and must turn up under `unresolved`.
  write_into(ws / "load.json", R"({"nodes":[
    {"id":"in","data":{"componentId":"src.csv","properties":{"path":"/raw/in.csv"}}},
    {"id":"out","data":{"componentId":"snk.parquet","properties":{"path":"/lake/staged.parquet"},"schema":["id"]}},
    {"id":"copy","data":{"componentId":"snk.parquet","properties":{"path":"/lake/copy.parquet"}}},
    {"id":"lost","data":{"componentId":"snk.parquet","properties":{}}}]})");
  // The name "Report" differs from the file stem "report" in case, which lets the tests tell a
  // pipeline's id from its display name.
  write_into(ws / "report.json", R"({"name":"Report","nodes":[
    {"id":"in","data":{"componentId":"src.parquet","properties":{"path":"/lake/staged.parquet"}}}]})");
}

// The three rules cover the three outcomes of a limit: "2h" can be parsed, "soon" cannot, and the
// /raw rule has none at all.
constexpr const char* kOwners = R"({
  "assets": [
    {"match": "/lake/staged*", "owner": "Lake", "contact": "lake@example.com", "description": "Staged orders",
     "tags": ["pii"], "maximumAge": "2h"},
    {"match": "/lake/copy*", "owner": "Copies", "maximumAge": "soon"},
    {"match": "/raw/*", "owner": "Raw"}],
  "terms": {"order": "A customer's purchase"}})";

// No catalog is saved beforehand, so this call has to build one and write it to disk before it can
// answer.
TEST(CatalogView, BuildsTheFirstCatalogAndShowsGraphOwnersAndFlags) {
  ScratchDir ws;
  write_two_pipelines(ws.path());
  // owners.json sits beside the pipeline files in the workspace root, yet it must not be listed as
  // a pipeline; the check of `view->pipelines` below expects just the two.
  write_into(ws.path() / "owners.json", kOwners);
  auto view = catalog_view(ws.path(), kNow);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(fs::exists(catalog_path(ws.path())));
  EXPECT_FALSE(view->stale);
  EXPECT_TRUE(view->hasOwners);
  EXPECT_EQ(view->terms, (std::map<std::string, std::string>{{"order", "A customer's purchase"}}));
  // Five nodes give three assets: staged.parquet is written by one pipeline and read by the other
  // but counts once, and "lost" has no path to count.
  ASSERT_EQ(view->assets.size(), 3u);
  // Assets come sorted by id, so /lake/copy.parquet is first, /lake/staged.parquet second and
  // /raw/in.csv third. The other tests index staged as `assets[1]` for the same reason.
  const AssetView& copy = view->assets[0];
  const AssetView& staged = view->assets[1];
  const AssetView& raw = view->assets[2];
  EXPECT_EQ(copy.id, "/lake/copy.parquet");
  EXPECT_EQ(staged.writtenBy, (std::vector<std::string>{"load"}));
  EXPECT_EQ(staged.readBy, (std::vector<std::string>{"report"}));
  EXPECT_EQ(staged.columns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(staged.owner, "Lake");
  EXPECT_EQ(staged.contact, "lake@example.com");
  EXPECT_EQ(staged.description, "Staged orders");
  EXPECT_EQ(staged.tags, (std::vector<std::string>{"pii"}));
  // A limit but no recorded write: stale.
  EXPECT_EQ(staged.slaState, FreshnessState::Stale);
  EXPECT_EQ(staged.maximumAge, "2h");
  // copy was never written either, yet it is Unknown and not Stale: a limit that cannot be parsed
  // takes precedence over a missing write.
  EXPECT_EQ(copy.slaState, FreshnessState::Unknown);
  // A rule without a limit gives neither key.
  EXPECT_EQ(raw.owner, "Raw");
  EXPECT_EQ(raw.slaState, std::nullopt);
  EXPECT_EQ(raw.maximumAge, std::nullopt);
  EXPECT_TRUE(raw.writtenBy.empty());
  // An orphan is written but read by no pipeline, and an external is read but written by none.
  // staged has both a writer and a reader, so it appears in neither list.
  EXPECT_EQ(view->orphans, (std::vector<std::string>{"/lake/copy.parquet"}));
  EXPECT_EQ(view->externals, (std::vector<std::string>{"/raw/in.csv"}));
  ASSERT_EQ(view->unresolved.size(), 1u);
  EXPECT_EQ(view->unresolved[0].nodeId, "lost");
  // Each entry holds the id, the display name and the node count. The count covers all nodes, so
  // load has 4 with the unresolved "lost" included.
  EXPECT_EQ(view->pipelines, (std::vector<PipelineEntry>{{"load", "load", 4}, {"report", "Report", 1}}));
  // An empty column list is still written in the view.
  const Json copy_value = asset_view_to_value(copy);
  EXPECT_TRUE(copy_value.contains("columns"));
  EXPECT_EQ(copy_value["columns"], Json::array());
  EXPECT_EQ(copy.owner, "Copies");
}

// Each case sets up at most one usable history write and one event for staged.parquet, then checks
// which of them is taken as the newest and how its age at `kNow` compares with the limit.
TEST(CatalogView, FreshnessFollowsTheNewestRecordedWrite) {
  struct Case {
    const char* name;
    const char* history_at;  // nullptr: no history
    const char* event_at;    // nullptr: no event
    const char* maximum_age;
    std::optional<FreshnessState> state;
    const char* written_at;  // expected lastWrittenAt, nullptr: no freshness
  };
  // The limit itself still passes: 10:00 to 12:00 is 7200 seconds, equal to the bare "7200", so
  // the state is Fresh. In the newer-event case the 09:00 history alone would be three hours old
  // and Stale under 1h, so Fresh shows that the 11:30 event was used. "yesterday" is reported as
  // it stands but gives no age, which makes it Stale.
  const Case cases[] = {
      {"one hour ago, 2h limit", "2026-03-01T11:00:00+00:00", nullptr, "2h", FreshnessState::Fresh,
       "2026-03-01T11:00:00+00:00"},
      {"three hours ago, 2h limit", "2026-03-01T09:00:00+00:00", nullptr, "2h", FreshnessState::Stale,
       "2026-03-01T09:00:00+00:00"},
      {"exactly at the limit", "2026-03-01T10:00:00+00:00", nullptr, "7200", FreshnessState::Fresh,
       "2026-03-01T10:00:00+00:00"},
      {"a newer event wins", "2026-03-01T09:00:00+00:00", "2026-03-01T11:30:00.5+00:00", "1h",
       FreshnessState::Fresh, "2026-03-01T11:30:00.5+00:00"},
      {"an older event loses", "2026-03-01T11:00:00+00:00", "2026-02-01T00:00:00+00:00", "1d",
       FreshnessState::Fresh, "2026-03-01T11:00:00+00:00"},
      {"not a duration", "2026-03-01T11:00:00+00:00", nullptr, "soon", FreshnessState::Unknown,
       "2026-03-01T11:00:00+00:00"},
      {"no write at all", nullptr, nullptr, "2h", FreshnessState::Stale, nullptr},
      {"an unreadable time", nullptr, "yesterday", "2h", FreshnessState::Stale, "yesterday"},
  };
  for (const Case& c : cases) {
    // A new workspace for each case keeps the catalog, history and events of one case from
    // reaching the next.
    ScratchDir ws;
    write_two_pipelines(ws.path());
    write_into(ws.path() / "owners.json",
               std::string(R"({"assets":[{"match":"/lake/staged.parquet","owner":"Lake","maximumAge":")") +
                   c.maximum_age + "\"}]}");
    if (c.history_at) {
      // Two later runs follow the good one: an error at 11:59 and an "ok" run marked incomplete at
      // 11:59:30. Neither may count as a write. If one did, the 09:00 case would be about a minute
      // old and Fresh instead of Stale.
      write_into(ws.path() / "runs" / "load.json",
                 std::string(R"([{"at":")") + c.history_at +
                     R"(","status":"ok","duration_ms":1,"rows":5,"node_count":2,"trigger":"manual",
                        "assets":[{"id":"/raw/in.csv","direction":"read"},
                                  {"id":"/lake/staged.parquet","direction":"write","rows":5}]},
                       {"at":"2026-03-01T11:59:00+00:00","status":"error","duration_ms":1,"rows":0,
                        "node_count":2,"trigger":"manual",
                        "assets":[{"id":"/lake/staged.parquet","direction":"write"}]},
                       {"at":"2026-03-01T11:59:30+00:00","status":"ok","incomplete":true,"duration_ms":1,
                        "rows":0,"node_count":2,"trigger":"manual",
                        "assets":[{"id":"/lake/staged.parquet","direction":"write"}]}])");
    }
    if (c.event_at) {
      // The event names the pipeline "other", not "load", so the expected `pipelineId` shows which
      // source won. The braces fill the members in declaration order, so reordering `Event`
      // affects this line.
      Event e{"mat-0000000000000001", "other", std::nullopt, std::nullopt, std::nullopt, "manual",
              c.event_at, {"/lake/staged.parquet"}};
      ASSERT_TRUE(append_materialization_event(ws.path(), e));
    }
    auto view = catalog_view(ws.path(), kNow);
    ASSERT_TRUE(view) << view.error();
    const AssetView& staged = view->assets[1];
    EXPECT_EQ(staged.slaState, c.state) << c.name;
    if (c.written_at) {
      ASSERT_TRUE(staged.freshness) << c.name;
      EXPECT_EQ(staged.freshness->lastWrittenAt, c.written_at) << c.name;
      // The source is recognised by comparing time texts, so a case with both sources must give
      // them different times. Rows are known for a history write (5) and absent for an event.
      const bool from_history = c.history_at && std::string(c.written_at) == c.history_at;
      EXPECT_EQ(staged.freshness->pipelineId, from_history ? "load" : "other") << c.name;
      EXPECT_EQ(staged.freshness->rows, from_history ? std::optional<std::uint64_t>(5) : std::nullopt) << c.name;
    } else {
      EXPECT_FALSE(staged.freshness) << c.name;
    }
  }
}

TEST(CatalogView, AStaleCatalogIsShownAsSavedAndFlagged) {
  ScratchDir ws;
  write_two_pipelines(ws.path());
  // The catalog is saved before report.json changes, so it describes the old pipelines when the
  // view is asked for.
  ASSERT_TRUE(build_asset_catalog(ws.path()));
  const std::string saved = testing_support::read_file(catalog_path(ws.path()));
  write_into(ws.path() / "report.json", R"({"nodes":[
    {"id":"in","data":{"componentId":"src.parquet","properties":{"path":"/lake/other.parquet"}}}]})");
  auto view = catalog_view(ws.path(), kNow);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->stale);
  EXPECT_EQ(view->assets[1].readBy, (std::vector<std::string>{"report"}));
  // Equal bytes show that serving a stale catalog did not write it again.
  EXPECT_EQ(testing_support::read_file(catalog_path(ws.path())), saved);
}

// The empty string stands for having no owners.json at all, since the file is then not written.
// The other two are a file that does not parse and a valid document without rules; all three must
// look alike in the view.
TEST(CatalogView, WithoutUsableOwnersNothingIsOwned) {
  for (const char* owners : {"", "{not json", "{}"}) {
    ScratchDir ws;
    write_two_pipelines(ws.path());
    if (*owners) write_into(ws.path() / "owners.json", owners);
    auto view = catalog_view(ws.path(), kNow);
    ASSERT_TRUE(view) << view.error();
    EXPECT_FALSE(view->hasOwners) << owners;
    EXPECT_TRUE(view->terms.empty());
    for (const AssetView& a : view->assets) {
      EXPECT_FALSE(a.owner);
      EXPECT_TRUE(a.tags.empty());
      // An asset without a rule has no state at all, which differs from Unknown, the state of a
      // rule whose limit cannot be read.
      EXPECT_FALSE(a.slaState);
    }
  }
}

TEST(CatalogView, ADamagedCatalogIsAnErrorAndIsNotRebuilt) {
  ScratchDir ws;
  write_two_pipelines(ws.path());
  // The text stops after a key, so it is not valid JSON. A file that exists counts as a saved
  // catalog even when damaged, so the build on first use must not replace it.
  write_into(catalog_path(ws.path()), "{\"pipelines\":");
  auto view = catalog_view(ws.path(), kNow);
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().starts_with("parse catalog.json: ")) << view.error();
  EXPECT_EQ(testing_support::read_file(catalog_path(ws.path())), "{\"pipelines\":");
}

// This parser is strict: lower-case units, no spaces, no sign. `parse_duration_text`, tested in
// freshness_test.cpp, accepts "2H" and " 15 m ", so the two cannot be swapped.
TEST(AssetFreshness, DurationsAndTimes) {
  EXPECT_EQ(parse_max_age_seconds("90"), 90u);
  EXPECT_EQ(parse_max_age_seconds("90s"), 90u);
  EXPECT_EQ(parse_max_age_seconds("15m"), 900u);
  EXPECT_EQ(parse_max_age_seconds("2h"), 7200u);
  EXPECT_EQ(parse_max_age_seconds("1d"), 86400u);
  // The last two values overflow 64 unsigned bits. 213503982334601 days is the largest whole
  // number of days whose seconds still fit, so one more day must be refused and not wrap around.
  for (const char* bad : {"", "h", "2H", "-1h", "1.5h", " 2h", "2w", "99999999999999999999", "213503982334602d"}) {
    EXPECT_EQ(parse_max_age_seconds(bad), std::nullopt) << bad;
  }
  // All three texts name the same instant: the fraction is dropped, and 13:30 at +01:30 is 12:00
  // UTC.
  EXPECT_EQ(parse_rfc3339_seconds("2026-03-01T12:00:00+00:00"), 1772366400);
  EXPECT_EQ(parse_rfc3339_seconds("2026-03-01T12:00:00.123456789Z"), 1772366400);
  EXPECT_EQ(parse_rfc3339_seconds("2026-03-01T13:30:00+01:30"), 1772366400);
  // Refused are a date without a time, a day that does not exist, a missing offset, an offset
  // without its colon, a dot without digits, and trailing text.
  for (const char* bad : {"2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T12:00:00", "2026-03-01T12:00:00+0000",
                          "2026-03-01T12:00:00.Z", "2026-03-01T12:00:00Zjunk", "yesterday"}) {
    EXPECT_EQ(parse_rfc3339_seconds(bad), std::nullopt) << bad;
  }
  // The arguments are the limit, whether a write is known, and its age in seconds. An age equal to
  // the limit is Fresh and one second more is Stale; without a write the age is ignored.
  EXPECT_EQ(freshness_state("2h", true, 7200), FreshnessState::Fresh);
  EXPECT_EQ(freshness_state("2h", true, 7201), FreshnessState::Stale);
  EXPECT_EQ(freshness_state("2h", false, 0), FreshnessState::Stale);
  EXPECT_EQ(freshness_state("2 hours", true, 0), FreshnessState::Unknown);
}

}  // namespace
}  // namespace sorbel
