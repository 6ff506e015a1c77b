// The pipeline views on seeded workspaces: counts, the list's rows and next run times, and the
// document and parameter routes with their refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <nlohmann/json.hpp>

#include "console/views/pipelines.h"
#include "tests/console/console_workspace_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::console_get;
using testing_support::console_run_record;
using testing_support::ConsoleWorkspace;

// 2026-03-01T05:00:00Z, a Sunday.
const std::chrono::system_clock::time_point kPipelineViewNow =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::March / 1} + 5h;

// The views are called directly as functions, with a made request and the workspace's state, so no
// server or socket takes part. Numbers are compared one by one here, while the list is compared as
// raw text.
TEST(ConsolePipelineViews, EmptyWorkspaceAnswersZeroesAndNoRows) {
  ConsoleWorkspace ws;
  const ConsoleResponse summary = summary_view(console_get("/api/summary"), ws.state());
  EXPECT_EQ(summary.status, "200 OK");
  EXPECT_EQ(summary.content_type, "application/json");
  const Json body = Json::parse(summary.body);
  EXPECT_EQ(body["pipelineCount"], 0);
  EXPECT_EQ(body["totalRuns"], 0);
  EXPECT_EQ(body["failed"], 0);
  EXPECT_EQ(body["cancelled"], 0);
  EXPECT_EQ(body["workspace"], ws.root().string());
  // The zone schedules without their own are read in: the machine's, by its IANA name.
  EXPECT_FALSE(body["timeZone"].get<std::string>().empty());
  // Comparing the text means an empty list has to be written as [] under its key; a null or a
  // missing key would fail.
  EXPECT_EQ(pipelines_view(console_get("/api/pipelines"), ws.state()).body, R"({"pipelines":[]})");
}

// The expected totals come from a and b: three records plus one give totalRuns 4, and one ok from
// each gives ok 2. All three documents count as pipelines, including c, whose history cannot be
// parsed.
TEST(ConsolePipelineViews, SummaryCountsEveryRecordAndSkipsUnreadableHistories) {
  ConsoleWorkspace ws;
  ws.put("pipelines/a.json", R"({"nodes": []})");
  ws.put("pipelines/b.json", R"({"nodes": []})");
  ws.put("pipelines/c.json", R"({"nodes": []})");
  ws.put_history("a", {console_run_record("2026-03-01T01:00:00+00:00", "ok"),
                       console_run_record("2026-03-01T02:00:00+00:00", "error"),
                       console_run_record("2026-03-01T03:00:00+00:00", "cancelled")});
  ws.put_history("b", {console_run_record("2026-03-01T01:00:00+00:00", "ok")});
  // Broken JSON must cost c its runs and nothing more: the summary still answers, and c still adds
  // one to pipelineCount.
  ws.put("runs/c.json", "[{ not a history");
  // Were this history counted, totalRuns would be 5 and ok would be 3.
  ws.put_history("orphan", {console_run_record("2026-03-01T01:00:00+00:00", "ok")});  // no document

  auto body = Json::parse(summary_view(console_get("/api/summary"), ws.state()).body);
  EXPECT_EQ(body["pipelineCount"], 3);
  EXPECT_EQ(body["totalRuns"], 4);
  EXPECT_EQ(body["ok"], 2);
  // A cancelled run is counted apart: it neither succeeded nor failed.
  EXPECT_EQ(body["failed"], 1);
  EXPECT_EQ(body["cancelled"], 1);
}

// Two pipelines cover the two ends: orders has a repository name, a history, a schedule and a
// running flag, and fresh has none of these, so its row shows the default of every field.
TEST(ConsolePipelineViews, RowsCarryNamesNewestRunScheduleAndRunningFlag) {
  ConsoleWorkspace ws;
  // The name here must lose to the one repository.json gives for the same id; fresh has no entry
  // there and keeps its document name.
  ws.put("pipelines/orders.json",
         R"({"name": "Doc name", "nodes": [{"id": "a"}, {"id": "b"}], "edges": [{"id": "e"}]})");
  // The edges are an object instead of an array, and the row must still come out, with an
  // edgeCount of 0.
  ws.put("pipelines/fresh.json", R"({"name": "Fresh", "nodes": [], "edges": {}})");
  ws.put("repository.json", R"([{"id": "orders", "name": "Orders daily"}])");
  // The two records differ in status, and 2500 and 7 are set on this one alone, so the last*
  // fields of the row show which record they were read from.
  RunRecord newest = console_run_record("2026-03-01T04:00:00+00:00", "error");
  newest.duration_ms = 2500;
  newest.rows = 7;
  ws.put_history("orders", {console_run_record("2026-03-01T03:00:00+00:00", "ok"), newest});
  // Both schedules name orders, and the first in the file wins. The row must show s1 with 3600
  // seconds as 60 minutes; taking s2 would give a disabled schedule of 1 minute.
  ws.put("schedules.json", R"([
  {"id": "s1", "pipeline_id": "orders", "name": "n", "enabled": true,
   "kind": {"type": "interval", "seconds": 3600}},
  {"id": "s2", "pipeline_id": "orders", "name": "later one loses", "enabled": false,
   "kind": {"type": "interval", "seconds": 60}}
])");
  // The running flag comes from this set in the server state and not from the history, whose
  // newest record is a finished error.
  ws.state().running_pipelines.value.insert("orders");

  // The current time is passed in, so nextRunAt can be compared with a fixed text. Rows come back
  // with fresh before orders although orders was written first; the indexes below rely on that.
  const Json rows = pipeline_rows_json(ws.state(), kPipelineViewNow);
  ASSERT_EQ(rows.size(), 2u);
  // The dumped text pins the order of the keys as well as their values, so adding, renaming or
  // moving a field of the row has to be matched here.
  EXPECT_EQ(rows[0].dump(),
            R"({"file":"pipelines/fresh.json","id":"fresh","name":"Fresh","nodeCount":0,"edgeCount":0,)"
            R"("lastStatus":null,"lastAt":null,"lastDurationMs":null,"lastRows":null,)"
            R"("schedule":{"enabled":false,"intervalSeconds":0,"intervalMinutes":0},"running":false,)"
            R"("activeRuns":[],"nextRunAt":null,"runStats":{"count":0,"ok":0,"cancelled":0}})");
  // Failures have no count of their own in runStats: the error run shows as count 2 less ok 1 and
  // cancelled 0.
  EXPECT_EQ(rows[1]["runStats"].dump(), R"({"count":2,"ok":1,"cancelled":0})");
  EXPECT_EQ(rows[1]["name"], "Orders daily");
  EXPECT_EQ(rows[1]["nodeCount"], 2);
  EXPECT_EQ(rows[1]["edgeCount"], 1);
  EXPECT_EQ(rows[1]["lastStatus"], "error");
  EXPECT_EQ(rows[1]["lastAt"], "2026-03-01T04:00:00+00:00");
  EXPECT_EQ(rows[1]["lastDurationMs"], 2500);
  EXPECT_EQ(rows[1]["lastRows"], 7);
  EXPECT_EQ(rows[1]["schedule"]["id"], "s1");
  EXPECT_EQ(rows[1]["schedule"]["intervalMinutes"], 60);
  EXPECT_EQ(rows[1]["running"], true);
  // The newest run plus the interval is exactly now, so it fires an interval later.
  EXPECT_EQ(rows[1]["nextRunAt"], "2026-03-01T06:00:00+00:00");

  // A broken schedule store lists every pipeline unscheduled rather than failing.
  ws.put("schedules.json", "[{");
  // The same workspace is asked again with everything but the schedule store unchanged, so orders
  // stays at index 1 and still has its history.
  const Json unscheduled = pipeline_rows_json(ws.state(), kPipelineViewNow);
  ASSERT_EQ(unscheduled.size(), 2u);
  // This is the same default object the fresh row carries, so a list with a broken store looks
  // like one with no schedules.
  EXPECT_EQ(unscheduled[1]["schedule"], Json::parse(R"({"enabled":false,"intervalSeconds":0,"intervalMinutes":0})"));
  EXPECT_TRUE(unscheduled[1]["nextRunAt"].is_null());
}

// One row of the NextRunTimes table. The schedule is JSON text, parsed in the loop. An empty
// last_at means the pipeline has never run, and an empty want means no next run time can be given.
struct NextRunCase {
  std::string name;
  std::string schedule;
  std::optional<std::string> last_at;
  std::optional<std::string> want;
};

// A page that polls the list is sent what changed since the answer it holds: nothing, then
// only the row of the pipeline that ran; a list of other pipelines goes out whole.
TEST(ConsolePipelineViews, AKnownListIsAnsweredWithWhatChanged) {
  ConsoleWorkspace ws;
  ws.put("pipelines/a.json", R"({"nodes": []})");
  ws.put("pipelines/b.json", R"({"nodes": []})");
  // Asks for the list, with the tag as the known parameter when one is given, and returns the
  // parsed body with the tag of the new answer. Each later step passes on a tag from an earlier
  // one, as a polling page would.
  const auto ask = [&](std::optional<std::string> known) {
    std::map<std::string, std::string> query;
    if (known) query["known"] = *known;
    ConsoleResponse response = pipelines_view(console_get("/api/pipelines", query), ws.state());
    std::string tag;
    // Headers are whole "Name: value" lines. The prefix is 15 characters long, which is the 15
    // that substr skips, so the two have to change together. Without such a header the tag stays
    // empty.
    for (const std::string& line : response.headers)
      if (line.starts_with("X-Console-Tag: ")) tag = line.substr(15);
    return std::make_pair(Json::parse(response.body), tag);
  };
  // An ask without a tag gets the full list and the first tag to compare against.
  const auto [whole, tag] = ask(std::nullopt);
  ASSERT_EQ(whole["pipelines"].size(), 2u);
  ASSERT_FALSE(tag.empty());
  // Nothing was written since the tag was given, so the whole body is the unchanged marker, with
  // no rows beside it.
  EXPECT_EQ(ask(tag).first.dump(), R"({"unchanged":true})");

  // A new run alters the row of b alone. The row of a is the same as before and must be left out
  // of the delta.
  ws.put_history("b", {console_run_record("2026-03-01T03:00:00+00:00", "ok")});
  const auto [delta, next_tag] = ask(tag);
  ASSERT_TRUE(delta.contains("changed")) << delta.dump();
  ASSERT_EQ(delta["changed"].size(), 1u);
  EXPECT_EQ(delta["changed"][0]["id"], "b");
  EXPECT_EQ(delta["changed"][0]["lastStatus"], "ok");
  // The tag has to move on with the content; otherwise a page holding the new rows could not be
  // told from one holding the old ones.
  EXPECT_NE(next_tag, tag);

  // Now the set of pipelines differs from the one next_tag stands for, so the answer uses the
  // pipelines key with all three rows instead of a changed list with one.
  ws.put("pipelines/c.json", R"({"nodes": []})");
  EXPECT_EQ(ask(next_tag).first["pipelines"].size(), 3u);
  // A tag the server never gave (or forgot) gets the whole list.
  EXPECT_EQ(ask(std::string("nonsense")).first["pipelines"].size(), 3u);
}

// Now is 05:00:00. An interval counts from the last run, or from now if there is none or it cannot
// be read: 90 seconds and no run give 05:01:30. Missed times are skipped, not caught up: hourly
// from 19:00 the day before lands on 05:00, which is not after now, so 06:00 is next. Fractions of
// a second carry over, so 04:59:30.250 plus 60 seconds gives 05:00:30.250.
TEST(ConsolePipelineViews, NextRunTimes) {
  // In cron_zone, 06:00 in Brussels is 05:00 UTC in winter, exactly now, so the next run is a day
  // later. A cron with too few fields or an unknown zone gives no time. Of the two huge intervals,
  // the first does not fit a signed 64-bit count of seconds. The second is about 285 years, which
  // added to 2026 passes 2262, where a clock counting nanoseconds in 64 bits ends, as in
  // libstdc++.
  const std::vector<NextRunCase> cases = {
      {"never_run_interval", R"({"enabled": true, "cron": "", "intervalSeconds": 90})", std::nullopt,
       "2026-03-01T05:01:30+00:00"},
      {"interval_after_long_pause", R"({"enabled": true, "cron": "", "intervalSeconds": 3600})",
       "2026-02-28T19:00:00+00:00", "2026-03-01T06:00:00+00:00"},
      {"interval_keeps_fraction", R"({"enabled": true, "intervalSeconds": 60})",
       "2026-03-01T04:59:30.250+00:00", "2026-03-01T05:00:30.250+00:00"},
      {"interval_exactly_now_moves_on", R"({"enabled": true, "intervalSeconds": 3600})",
       "2026-03-01T04:00:00Z", "2026-03-01T06:00:00+00:00"},
      {"unreadable_last_at", R"({"enabled": true, "intervalSeconds": 60})", "yesterday",
       "2026-03-01T05:01:00+00:00"},
      {"blank_cron_no_interval", R"({"enabled": true, "cron": "   ", "intervalSeconds": 0})", std::nullopt,
       std::nullopt},
      {"disabled_cron", R"({"enabled": false, "cron": "0 6 * * *", "intervalSeconds": 0})", std::nullopt,
       std::nullopt},
      {"enabled_not_boolean", R"({"enabled": "yes", "intervalSeconds": 60})", std::nullopt, std::nullopt},
      {"cron_utc", R"({"enabled": true, "cron": " 0 6 * * * ", "timezone": "UTC"})", std::nullopt,
       "2026-03-01T06:00:00+00:00"},
      {"cron_zone", R"({"enabled": true, "cron": "0 6 * * *", "timezone": "Europe/Brussels"})",
       std::nullopt, "2026-03-02T05:00:00+00:00"},
      {"cron_excluded_date",
       R"({"enabled": true, "cron": "0 6 * * *", "timezone": "UTC", "exclude": {"dates": ["2026-03-01"]}})",
       std::nullopt, "2026-03-02T06:00:00+00:00"},
      {"cron_unreadable_exclude_ignored",
       R"({"enabled": true, "cron": "0 6 * * *", "timezone": "UTC", "exclude": 5})", std::nullopt,
       "2026-03-01T06:00:00+00:00"},
      {"cron_wins_over_interval",
       R"({"enabled": true, "cron": "0 6 * * *", "timezone": "UTC", "intervalSeconds": 60})",
       std::nullopt, "2026-03-01T06:00:00+00:00"},
      {"unknown_zone", R"({"enabled": true, "cron": "0 6 * * *", "timezone": "Nowhere/City"})",
       std::nullopt, std::nullopt},
      {"invalid_cron", R"({"enabled": true, "cron": "0 6 * *", "timezone": "UTC"})", std::nullopt,
       std::nullopt},
      {"interval_past_representable", R"({"enabled": true, "intervalSeconds": 18446744073709551615})",
       std::nullopt, std::nullopt},
      {"interval_sum_past_representable", R"({"enabled": true, "intervalSeconds": 9000000000})",
       std::nullopt, std::nullopt},
      {"negative_interval", R"({"enabled": true, "intervalSeconds": -5})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so an expected "no time" and an expected text go through the same
    // comparison. The name tells which row failed.
    EXPECT_EQ(schedule_next_run_at(Json::parse(c.schedule), c.last_at, kPipelineViewNow), c.want) << c.name;
  }
}

// One request to a route that takes a file parameter, and the answer it must give. An empty file
// leaves the parameter out of the query, which is a different case from naming a file that does
// not exist.
struct DocumentRouteCase {
  std::string name;
  std::optional<std::string> file;
  std::string status;
  std::string body;  // exact; or a prefix when it ends in "*"
};

// Runs every case against one view. The view is a plain function pointer, so a lambda passed here
// may not capture anything. The path in the request is arbitrary, because the view is called
// without any routing and the cases differ in the query alone.
void expect_document_route(ConsoleResponse (*view)(const ConsoleRequest&, ConsoleServerState&),
                           ConsoleWorkspace& ws, const std::vector<DocumentRouteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> query;
    if (c.file) query["file"] = *c.file;
    const ConsoleResponse got = view(console_get("/api/x", query), ws.state());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_type, "application/json");
    // The prefix form serves messages that end in the JSON parser's or the system's own words,
    // which the test does not fix. The star itself is cut off before comparing.
    if (c.body.ends_with("*")) {
      EXPECT_TRUE(got.body.starts_with(c.body.substr(0, c.body.size() - 1))) << got.body;
    } else {
      EXPECT_EQ(got.body, c.body);
    }
  }
}

// Each file written here drives one outcome: a document, an object without nodes, an array,
// truncated JSON, a protected path and a folder.
TEST(ConsolePipelineViews, DocumentRouteAnswersTheFileOrWhyNot) {
  ConsoleWorkspace ws;
  // The file starts with a UTF-8 byte order mark, which the route must accept. The mark is a
  // separate ordinary literal because escapes are not processed in a raw string. The answer is
  // printed compactly with zeta still before alpha, so key order survives.
  ws.put("pipelines/orders.json",
         "\xEF\xBB\xBF" R"({"nodes": [{"id": "n", "data": {"properties": {"password": "p"}}}], "zeta": 1, "alpha": 2})");
  ws.put("notes.json", R"({"title": "notes"})");
  ws.put("broken.json", R"({"nodes": [)");
  ws.put("list.json", R"([1, 2])");
  // This file has a nodes array and would pass as a pipeline by its content, so its refusal has to
  // come from its path. The request is made as an admin, so that role does not open it either.
  ws.put(".sorbel/oidc.json", R"({"nodes": [], "client_secret": "s"})");
  // A folder with a .json name exists but cannot be read as a file, which gives the "read" message
  // instead of "not found".
  fs::create_directories(ws.root() / "folder.json");
  const std::string root = ws.root().string();
  // A missing parameter is the one 400; the other refusals are 404 and differ in their message. A
  // path such as ../outside.json is answered as an escape and not as missing, so the workspace
  // boundary is judged before the file is looked for.
  expect_document_route(
      [](const ConsoleRequest& request, ConsoleServerState& state) {
        // The route needs an identity besides the request and state, so this wrapper supplies one.
        // With an admin the password in the first case must come back as stored.
        return pipeline_document_view(request, state, ConsoleIdentity{"root", ConsoleRole::Admin});
      },
      ws,
      {{"unchanged", "pipelines/orders.json", "200 OK",
        R"({"nodes":[{"id":"n","data":{"properties":{"password":"p"}}}],"zeta":1,"alpha":2})"},
       {"missing_param", std::nullopt, "400 Bad Request", R"({"error":"missing file"})"},
       {"missing_file", "pipelines/none.json", "404 Not Found", R"({"error":"not found: pipelines/none.json"})"},
       {"missing_outside", "../outside.json", "404 Not Found", R"({"error":"path escapes workspace"})"},
       {"escapes", "..", "404 Not Found", R"({"error":"path escapes workspace"})"},
       {"not_a_pipeline", "notes.json", "404 Not Found", R"({"error":"notes.json is not a pipeline"})"},
       {"array_not_a_pipeline", "list.json", "404 Not Found", R"({"error":"list.json is not a pipeline"})"},
       {"bad_json", "broken.json", "404 Not Found", R"({"error":"parse )" + root + "/broken.json: *"},
       {"folder", "folder.json", "404 Not Found", R"({"error":"read )" + root + "/folder.json: *"},
       {"protected", ".sorbel/oidc.json", "404 Not Found",
        R"({"error":"that path holds the console's accounts, sign-in or policy settings and is not reachable through the file API"})"}});
}

// Below admin the document comes with its secrets masked, in names and in values' own form.
TEST(ConsolePipelineViews, DocumentRouteMasksSecretsBelowAdmin) {
  ConsoleWorkspace ws;
  // The properties cover different kinds of masking. The password and the nested header value are
  // replaced whole, as is the Bearer text. In the url just etl:pw9 is replaced, so the scheme,
  // host and database stay readable. The plain host value must pass through untouched.
  ws.put("pipelines/orders.json", R"({"nodes": [{"id": "n", "data": {"properties": {
    "password": "hunter2", "url": "postgres://etl:pw9@db/app", "headers": {"X-Signature": "s1"},
    "auth": "Bearer 9f8e7d6c5b4a", "host": "db"}}}]})");
  std::map<std::string, std::string> query{{"file", "pipelines/orders.json"}};
  const std::string masked =
      R"({"nodes":[{"id":"n","data":{"properties":{"password":"***","url":"postgres://***@db/app",)"
      R"("headers":{"X-Signature":"***"},"auth":"***","host":"db"}}}]})";
  // An operator gets exactly the same text as a viewer; the higher of the two roles reveals
  // nothing more.
  for (ConsoleRole role : {ConsoleRole::Viewer, ConsoleRole::Operator})
    EXPECT_EQ(pipeline_document_view(console_get("/api/pipeline", query), ws.state(), ConsoleIdentity{"v", role}).body,
              masked);
  // The same request as an admin finds the password, which shows that the masking above depends on
  // the role.
  EXPECT_NE(pipeline_document_view(console_get("/api/pipeline", query), ws.state(),
                                   ConsoleIdentity{"root", ConsoleRole::Admin})
                .body.find("hunter2"),
            std::string::npos);
}

// Names are gathered over all nodes and sorted: region is met first and used twice, yet the answer
// is day, then region. The ENV: placeholder is not listed, and node c, which has no properties,
// adds nothing.
TEST(ConsolePipelineViews, ParamsListsEachUserPlaceholderOnce) {
  ConsoleWorkspace ws;
  ws.put("pipelines/p.json", R"({"nodes": [
    {"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "A", "properties": {"sql": "select * from t where r = '${region}'"}}},
    {"id": "b", "position": {"x": 0, "y": 0}, "data": {"label": "B", "properties": {"path": "${region}/${day}", "home": "${ENV:HOME}"}}},
    {"id": "c", "position": {"x": 0, "y": 0}, "data": {"label": "C"}}
  ], "edges": []})");
  // This is well-formed JSON, but the node id is a number, so it fails when read as a pipeline
  // document and is reported with the same "parse" wording as broken text.
  ws.put("pipelines/bad.json", R"({"nodes": [{"id": 5}]})");
  // This view needs no identity, so it matches the function pointer as it is and no wrapper is
  // needed.
  expect_document_route(
      pipeline_params_view, ws,
      {{"names", "pipelines/p.json", "200 OK", R"({"params":["day","region"]})"},
       {"missing_param", std::nullopt, "400 Bad Request", R"({"error":"missing file"})"},
       {"not_a_document", "pipelines/bad.json", "404 Not Found",
        R"({"error":"parse )" + ws.root().string() + "/pipelines/bad.json: *"}});
}

}  // namespace
}  // namespace sorbel
