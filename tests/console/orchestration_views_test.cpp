// The console's orchestration and state views on seeded workspace stores: schedules, plans,
// catalog, work batches and backfills.
#include "console/views/orchestration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/incremental/backfill_store.h"
#include "engine/incremental/watermarks.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/work/batch_queue.h"
#include "engine/records/forms/operational_forms.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

using OrchestrationView = ConsoleResponse (*)(const ConsoleRequest&, ConsoleServerState&);

// Calls the view functions directly with a hand-built request and state, so no server or port is
// involved. GoogleTest builds a new fixture object for each test, so whatever one test seeds in
// its workspace is gone for the next.
class OrchestrationViews : public testing::Test {
 protected:
  // Both members are built before this body runs, so the temporary folder already has its path
  // when the state is pointed at it.
  OrchestrationViews() { state_.workspace = ws_.path(); }

  // Returns the response whatever its status, so the error cases use this one and parse the body
  // themselves. Without a query argument the view sees no parameters at all, which is how the
  // missing id case is made.
  ConsoleResponse get(OrchestrationView view, std::map<std::string, std::string> query = {}) {
    ConsoleRequest request;
    request.method = "GET";
    request.query = std::move(query);
    return view(request, state_);
  }
  // For answers that must succeed. The checks are EXPECT and not ASSERT because a fatal assertion
  // can't be used in a function that returns a value; a body that is not JSON then throws from the
  // parse, and GoogleTest reports that as a failure too.
  Json get_json(OrchestrationView view, std::map<std::string, std::string> query = {}) {
    ConsoleResponse response = get(view, std::move(query));
    EXPECT_EQ(response.status, "200 OK") << response.body;
    EXPECT_EQ(response.content_type, "application/json");
    return Json::parse(response.body);
  }
  const fs::path& ws() const { return ws_.path(); }

  // Writes one JSON object per line, with the batch name as the file's stem and indexes from 0 up:
  // two items for "nightly" give nightly.ndjson with indexes 0 and 1. Ledger lines refer to items
  // by that same index.
  void write_batch(const std::string& name, std::size_t items) {
    std::string text;
    for (std::size_t i = 0; i < items; ++i)
      text += Json{{"v", 1}, {"batch", name}, {"index", i}, {"child", "pipelines/c.json"}, {"vars", Json::object()}}
                  .dump() +
              "\n";
    e2e::write_text(batches_dir(ws()) / (name + ".ndjson"), text);
  }

 private:
  // Declared before the state, so it is destroyed after it and the folder outlives the state that
  // points into it.
  TempDir ws_;
  ConsoleServerState state_;
};

// The name is copied from s.id and not from the parameter, which has been moved from by then.
// Members not set here keep the defaults of Schedule, and the first test below spells those out in
// its expected text.
Schedule orchestration_schedule(std::string id, std::string pipeline, ScheduleKind kind) {
  Schedule s;
  s.id = std::move(id);
  s.pipeline_id = std::move(pipeline);
  s.name = s.id;
  s.kind = std::move(kind);
  return s;
}

// Pipeline "orders" has a file watch first, which does not count, so its cron s2 is shown.
// Pipeline "billing" has two intervals and the earlier, s3, wins; its 90 seconds come out as 1
// whole minute. The plan's schedule appears under its pipeline id, "plan:nightly".
TEST_F(OrchestrationViews, SchedulesShowTheFirstCronOrIntervalScheduleOfEachPipeline) {
  Schedule plan = orchestration_schedule("s5", "plan:nightly", CronKind{"0 9 * * 1"});
  plan.plan_id = "nightly";
  plan.timezone = "Europe/Berlin";
  plan.exclude.weekdays = {"sunday"};
  plan.misfire = MisfirePolicy::Latest;
  // Both pipelines need a file, since a schedule without one gains a "problem" member and the
  // exact text below would no longer match.
  for (const char* name : {"orders", "billing"})
    e2e::write_text(ws() / "pipelines" / (std::string(name) + ".json"), R"({"nodes": [], "edges": []})");
  ASSERT_TRUE(save_schedules(ws(), {
                                       orchestration_schedule("s1", "orders", FileWatchKind{"in", false}),
                                       orchestration_schedule("s2", "orders", CronKind{"*/5 * * * *"}),
                                       orchestration_schedule("s3", "billing", IntervalKind{90}),
                                       orchestration_schedule("s4", "billing", IntervalKind{3600}),
                                       plan,
                                   }));
  // The raw body is compared, not a parsed value, so the order of the members and the lack of
  // spaces are checked as well.
  ConsoleResponse response = get(schedules_view);
  ASSERT_EQ(response.status, "200 OK");
  // Keys in file order of each pipeline's first counted schedule; members in their fixed order.
  EXPECT_EQ(response.body,
            R"({"orders":{"id":"s2","enabled":true,"intervalSeconds":0,"intervalMinutes":0,)"
            R"("cron":"*/5 * * * *","planId":null,"timezone":null,"exclude":{},"misfire":"skip",)"
            R"("catchup":{"maxCatchupRuns":31,"maxCatchupAgeDays":45}},)"
            R"("billing":{"id":"s3","enabled":true,"intervalSeconds":90,"intervalMinutes":1,)"
            R"("cron":"","planId":null,"timezone":null,"exclude":{},"misfire":"skip",)"
            R"("catchup":{"maxCatchupRuns":31,"maxCatchupAgeDays":45}},)"
            R"("plan:nightly":{"id":"s5","enabled":true,"intervalSeconds":0,"intervalMinutes":0,)"
            R"("cron":"0 9 * * 1","planId":"nightly","timezone":"Europe/Berlin",)"
            R"("exclude":{"weekdays":["sunday"]},"misfire":"latest",)"
            R"("catchup":{"maxCatchupRuns":31,"maxCatchupAgeDays":45}}})");
}

// A schedule naming a pipeline the workspace does not hold says so on the page, in the words the
// scheduler records when it comes to fire, not only in the server's log; a plan's schedule names
// no pipeline file.
TEST_F(OrchestrationViews, ASchedulesMissingPipelineIsItsProblem) {
  // Of the two pipelines named below, just "orders" gets a file; "ordres" is a deliberate
  // misspelling. The plan's schedule has no file either, but its plan_id exempts it.
  e2e::write_text(ws() / "pipelines" / "orders.json", R"({"nodes": [], "edges": []})");
  Schedule plan = orchestration_schedule("s3", "plan:nightly", CronKind{"0 9 * * 1"});
  plan.plan_id = "nightly";
  ASSERT_TRUE(save_schedules(ws(), {orchestration_schedule("s1", "orders", IntervalKind{90}),
                                    orchestration_schedule("s2", "ordres", IntervalKind{90}), plan}));
  Json view = get_json(schedules_view);
  EXPECT_FALSE(view["orders"].contains("problem")) << view.dump();
  EXPECT_FALSE(view["plan:nightly"].contains("problem")) << view.dump();
  EXPECT_EQ(view["ordres"].value("problem", ""),
            "scheduled pipeline 'ordres' has no pipeline file in the workspace; it was probably renamed, moved or "
            "deleted");
}

TEST_F(OrchestrationViews, SchedulesAndPlansStoresThatDoNotParseAnswer500) {
  // Stores that do not exist yet count as empty, not as errors. This has to run before the broken
  // files are written.
  EXPECT_EQ(get_json(schedules_view), Json::object());
  EXPECT_EQ(get_json(plans_view), Json::parse(R"({"plans":[]})"));

  e2e::write_text(ws() / "schedules.json", "[{");
  e2e::write_text(ws() / "plans.json", "not json");
  ConsoleResponse schedules = get(schedules_view);
  EXPECT_EQ(schedules.status, "500 Internal Server Error");
  // Just the start of the message is compared, so the parser's own wording may change without
  // breaking the test.
  EXPECT_TRUE(Json::parse(schedules.body)["error"].get<std::string>().starts_with("Parse schedules.json: "))
      << schedules.body;
  ConsoleResponse plans = get(plans_view);
  EXPECT_EQ(plans.status, "500 Internal Server Error");
  EXPECT_TRUE(Json::parse(plans.body)["error"].get<std::string>().starts_with("parse ")) << plans.body;
}

// "zeta" is stored ahead of "alpha", so a view that sorted by id would fail here. One step sets
// its optional last member and the other leaves it out, to cover both forms.
TEST_F(OrchestrationViews, PlansKeepFileOrder) {
  Plan later{"zeta", "Zeta", {Step{"load", {"a", "b"}, true}}, false};
  Plan earlier{"alpha", "Alpha", {Step{"only", {"c"}, std::nullopt}}, true};
  e2e::write_text(ws() / "plans.json", plans_to_json_pretty({later, earlier}));
  Json body = get_json(plans_view);
  EXPECT_EQ(body, Json({{"plans", plans_to_value({later, earlier})}}));
}

// "nightly" is written first yet must be listed second, and neither notes.txt nor the ledger may
// show up as a batch.
TEST_F(OrchestrationViews, BatchesListQueueFilesByName) {
  EXPECT_EQ(get_json(batches_view), Json::parse(R"({"batches":[]})"));

  write_batch("nightly", 2);
  // One ledger line for index 0 with status "ok" makes one of the two items done, and its time
  // becomes the batch's last activity.
  e2e::write_text(batch_ledger_path(ws(), "nightly"),
                  ledger_line_to_json({0, "ok", "2026-01-01T00:00:00+00:00", "w1", std::nullopt}) + "\n");
  e2e::write_text(batches_dir(ws()) / "notes.txt", "not a batch\n");
  write_batch("alpha", 1);
  Json body = get_json(batches_view);
  ASSERT_EQ(body["batches"].size(), 2u) << body.dump();
  EXPECT_EQ(body["batches"][0]["id"], "alpha");
  EXPECT_EQ(body["batches"][1]["id"], "nightly");
  EXPECT_EQ(body["batches"][1]["items"], 2);
  EXPECT_EQ(body["batches"][1]["done"], 1);
  EXPECT_EQ(body["batches"][1]["lastActivity"], "2026-01-01T00:00:00+00:00");
}

// With 250 ledger lines and a limit of 200, the answer runs from index 249 down to 249 - 199 = 50.
// Odd indexes are errors with a message and even ones are "ok" without, so the first entry carries
// an error and the last has no such member.
TEST_F(OrchestrationViews, BatchShowsTheNewest200LedgerLinesFirst) {
  write_batch("big", 250);
  std::string ledger;
  for (std::uint64_t i = 0; i < 250; ++i)
    ledger += ledger_line_to_json({i, i % 2 ? "error" : "ok", "2026-01-01T00:00:00+00:00", "w",
                                   i % 2 ? std::optional<std::string>("boom") : std::nullopt}) +
              "\n";
  e2e::write_text(batch_ledger_path(ws(), "big"), ledger);
  Json body = get_json(batch_view, {{"id", "big"}});
  // Fatal on purpose: the lines below index up to 199 and need the full length.
  ASSERT_EQ(body["recent"].size(), kBatchRecentLines);
  EXPECT_EQ(body["recent"][0], Json::parse(ledger_line_to_json(
                                   {249, "error", "2026-01-01T00:00:00+00:00", "w", "boom"})));
  EXPECT_EQ(body["recent"][199]["index"], 50);
  EXPECT_FALSE(body["recent"][199].contains("error"));
  EXPECT_EQ(body["status"]["id"], "big");
  EXPECT_EQ(body["status"]["items"], 250);

  // A name without files answers the status the queue reader makes of it.
  Json none = get_json(batch_view, {{"id", "ghost"}});
  EXPECT_EQ(none["recent"], Json::array());
  EXPECT_EQ(none["status"], batch_status_to_value(batch_status(ws(), "ghost")));

  // No id parameter at all is a bad request, unlike an unknown but plain name such as "ghost",
  // which answers 200.
  ConsoleResponse missing = get(batch_view);
  EXPECT_EQ(missing.status, "400 Bad Request");
  EXPECT_EQ(missing.body, R"({"error":"missing id"})");
}

// Batch and backfill ids become file names: one that would climb out of its folder is refused
// before a path is made, even though a file waits there.
struct OrchestrationBadId {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* id;
};
class OrchestrationViewIds : public OrchestrationViews,
                             public testing::WithParamInterface<OrchestrationBadId> {};

// An unknown plain id gives 200 from the batch view and 404 from the backfill view, so a 400 with
// this message shows that the id itself was refused.
TEST_P(OrchestrationViewIds, NonPlainIdsAre400) {
  e2e::write_text(ws() / "secret.ndjson", R"({"v":1,"batch":"x","index":0,"child":"c","vars":{}})" "\n");
  e2e::write_text(ws() / ".sorbel" / "secret.json", "{}");
  for (OrchestrationView view : {batch_view, backfills_view}) {
    ConsoleResponse response = get(view, {{"id", GetParam().id}});
    EXPECT_EQ(response.status, "400 Bad Request") << response.body;
    EXPECT_TRUE(Json::parse(response.body)["error"].get<std::string>().starts_with("id must be a plain name"));
  }
}

// The empty id differs from an absent one: without the parameter, the batch view answers "missing
// id" and the backfill view lists all backfills.
INSTANTIATE_TEST_SUITE_P(Cases, OrchestrationViewIds,
                         testing::Values(OrchestrationBadId{"parent", "../secret"},
                                         OrchestrationBadId{"slash", "a/b"},
                                         OrchestrationBadId{"backslash", "a\\b"},
                                         OrchestrationBadId{"colon", "c:d"},
                                         OrchestrationBadId{"dot", "."},
                                         OrchestrationBadId{"dotdot", ".."},
                                         OrchestrationBadId{"empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrchestrationViews, BackfillsNewestFirstOneByIdAndMissingIs404) {
  EXPECT_EQ(get_json(backfills_view), Json::parse(R"({"backfills":[]})"));

  Backfill older;
  older.id = "bf-orders-1";
  older.pipeline = "orders";
  older.pipelinePath = "pipelines/orders.json";
  older.createdAt = "2026-03-01T10:00:00+00:00";
  older.partitions = {PartitionRun{.key = "2026-02-28"}};
  // A copy, so the two records differ just in id, creation time and pid. The pid stays unset on
  // the older one for the check on absent members.
  Backfill newer = older;
  newer.id = "bf-orders-2";
  newer.createdAt = "2026-03-02T10:00:00+00:00";
  newer.pid = 4242;
  ASSERT_TRUE(save_backfill(ws(), older));
  ASSERT_TRUE(save_backfill(ws(), newer));

  Json list = get_json(backfills_view);
  ASSERT_EQ(list["backfills"].size(), 2u);
  EXPECT_EQ(list["backfills"][0], backfill_to_value(newer));
  EXPECT_EQ(list["backfills"][1], backfill_to_value(older));
  // Absent optional members are left out, as the store writes them.
  EXPECT_FALSE(list["backfills"][1].contains("pid"));

  // With an id the answer is the bare record, not a list wrapped in "backfills".
  EXPECT_EQ(get_json(backfills_view, {{"id", "bf-orders-1"}}), backfill_to_value(older));

  ConsoleResponse missing = get(backfills_view, {{"id", "bf-none"}});
  EXPECT_EQ(missing.status, "404 Not Found");
  // The expected text comes from the store's own loader, so the view must pass that error on
  // unchanged.
  EXPECT_EQ(Json::parse(missing.body)["error"], load_backfill(ws(), "bf-none").error());
}

// Unlike the schedule and plan views, which answer 500 for a file that does not parse, this one
// reports the failure inside a normal answer whose sole member is "error".
TEST_F(OrchestrationViews, CatalogFailureIsA200WithTheError) {
  e2e::write_text(ws() / ".sorbel" / "catalog.json", "{ broken");
  ConsoleResponse response = get(catalog_view_route);
  EXPECT_EQ(response.status, "200 OK");
  Json body = Json::parse(response.body);
  ASSERT_EQ(body.size(), 1u) << response.body;
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

TEST_F(OrchestrationViews, WatermarksOfAPipelineFileByNode) {
  // The file must exist even though its content plays no part in the expected answer: a path to
  // nothing is a 400. The pipeline's name, "orders", is the file's stem.
  e2e::write_text(ws() / "pipelines" / "orders.json", R"({"nodes":[]})");
  Json empty = get_json(watermarks_view, {{"file", "pipelines/orders.json"}});
  EXPECT_EQ(empty, Json::parse(R"({"pipeline":"orders","entries":[]})"));

  // Written in reverse order, so a_src coming first below shows that entries are ordered by node
  // and not by when they were stored. The second file has no "type", which must not keep it out of
  // the list.
  e2e::write_text(watermark_state_path(ws(), "orders", "z_src"), R"({"watermark":"2026-01-01","type":"DATE"})");
  e2e::write_text(watermark_state_path(ws(), "orders", "a_src"), R"({"watermark":"7"})");
  Json body = get_json(watermarks_view, {{"file", "pipelines/orders.json"}});
  EXPECT_EQ(body["pipeline"], "orders");
  EXPECT_EQ(body["entries"], watermark_entries_to_value(list_watermarks(ws(), "orders")));
  ASSERT_EQ(body["entries"].size(), 2u);
  EXPECT_EQ(body["entries"][0]["node_id"], "a_src");
}

struct WatermarkFileCase {
  const char* name;
  // Empty means the parameter is left out of the query altogether, not sent as empty text.
  std::optional<std::string> file;
  std::string error;
};
class WatermarkViewFiles : public OrchestrationViews, public testing::WithParamInterface<WatermarkFileCase> {};

TEST_P(WatermarkViewFiles, AnswersBadRequest) {
  // Also creates the "pipelines" folder, so the folder case meets a real directory and not a
  // missing path.
  e2e::write_text(ws() / "pipelines" / "orders.json", R"({"nodes":[]})");
  std::map<std::string, std::string> query;
  if (GetParam().file) query["file"] = *GetParam().file;
  ConsoleResponse response = get(watermarks_view, query);
  EXPECT_EQ(response.status, "400 Bad Request");
  EXPECT_EQ(Json::parse(response.body)["error"], GetParam().error);
}

// Each case stops at a different point: no parameter, a path inside the workspace with nothing
// there, a path that climbs out of it, and a path that exists but is a directory. The messages are
// compared whole, so the cases can't be mistaken for one another.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatermarkViewFiles,
    testing::Values(WatermarkFileCase{"missing", std::nullopt, "missing file"},
                    WatermarkFileCase{"absent_file", "pipelines/gone.json", "not found: pipelines/gone.json"},
                    WatermarkFileCase{"escapes", "../../etc/hostname", "path escapes workspace"},
                    WatermarkFileCase{"folder", "pipelines", "cannot read a pipeline name from that path"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
