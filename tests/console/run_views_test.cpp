// The run views on seeded histories and logs: order of the run list, the log's tail and its
// folder, and where a run's status comes from.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/views/runs.h"
#include "tests/console/console_workspace_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::console_get;
using testing_support::console_run_record;
using testing_support::ConsoleWorkspace;
using testing_support::EnvOverride;

std::vector<std::string> run_view_column(const Json& runs, const char* member) {
  std::vector<std::string> out;
  for (const Json& row : runs) out.push_back(row[member].get<std::string>());
  return out;
}

TEST(ConsoleRunViews, RunsNewestFirstAcrossPipelines) {
  ConsoleWorkspace ws;
  ws.put("pipelines/beta.json", R"({"nodes": []})");
  ws.put("pipelines/Alpha.json", R"({"nodes": [], "name": "Alpha doc"})");
  ws.put("pipelines/idle.json", R"({"nodes": []})");
  RunRecord failed = console_run_record("2026-03-01T09:00:00+00:00", "error");
  failed.error = "boom";
  failed.category = "syntax";
  ws.put_history("beta", {console_run_record("2026-03-01T08:00:00+00:00", "ok"), failed});
  ws.put_history("Alpha", {console_run_record("2026-03-01T08:00:00+00:00", "ok"),
                           console_run_record("2026-03-01T10:00:00+00:00", "ok")});
  ws.put("runs/idle.json", "not a history");

  const Json all = Json::parse(runs_view(console_get("/api/runs"), ws.state()).body)["runs"];
  EXPECT_EQ(run_view_column(all, "at"),
            (std::vector<std::string>{"2026-03-01T10:00:00+00:00", "2026-03-01T09:00:00+00:00",
                                      "2026-03-01T08:00:00+00:00", "2026-03-01T08:00:00+00:00"}));
  // Equal times keep the pipelines' id order.
  EXPECT_EQ(run_view_column(all, "id"), (std::vector<std::string>{"Alpha", "beta", "Alpha", "beta"}));
  EXPECT_EQ(all[1].dump(),
            R"({"id":"beta","name":"beta","file":"pipelines/beta.json","at":"2026-03-01T09:00:00+00:00",)"
            R"("status":"error","durationMs":1500,"rows":12,"nodeCount":3,"trigger":"manual",)"
            R"("error":"boom","category":"syntax","runId":null})");
  EXPECT_EQ(all[0]["name"], "Alpha doc");
  EXPECT_TRUE(all[0]["error"].is_null());
  EXPECT_TRUE(all[0]["category"].is_null());

  struct Case {
    std::string id;
    std::size_t rows;
  };
  for (const Case& c : std::vector<Case>{{"beta", 2}, {"idle", 0}, {"nobody", 0}, {"alpha", 0}}) {
    const ConsoleResponse got = runs_view(console_get("/api/runs", {{"id", c.id}}), ws.state());
    EXPECT_EQ(got.status, "200 OK");
    EXPECT_EQ(Json::parse(got.body)["runs"].size(), c.rows) << c.id;
  }
}

// Pages of the list, newest first, with the filters applied before the cut: each page follows
// the one before without a gap or a repeat, "after" gives what came since, and an error shows
// without the SQL excerpt DuckDB added to it.
TEST(ConsoleRunViews, PagesFiltersAndWhatCameSince) {
  ConsoleWorkspace ws;
  ws.put("pipelines/alpha.json", R"({"nodes": [], "name": "Orders daily"})");
  ws.put("pipelines/beta.json", R"({"nodes": []})");
  std::vector<RunRecord> alpha, beta;
  for (int i = 0; i < 7; ++i) {
    alpha.push_back(console_run_record(fmt::format("2026-03-01T0{}:00:00+00:00", i), i % 3 == 0 ? "error" : "ok",
                                       fmt::format("a{}", i)));
    beta.push_back(console_run_record(fmt::format("2026-03-01T0{}:30:00+00:00", i), "ok", fmt::format("b{}", i)));
  }
  alpha[6].error = "Out (out): Binder Error: no column x\nLINE 1: COPY (SELECT x FROM \"src\") TO 'o.csv'\n   ^";
  ws.put_history("alpha", alpha);
  ws.put_history("beta", beta);

  const auto page = [&](std::map<std::string, std::string> query) {
    return Json::parse(runs_view(console_get("/api/runs", std::move(query)), ws.state()).body);
  };
  // Three pages of 5, 5 and 4 rows that together are the whole list in order.
  std::vector<std::string> walked;
  Json got = page({{"limit", "5"}});
  EXPECT_EQ(got["total"], 14);
  for (int pages = 0; pages < 5; ++pages) {
    for (const Json& row : got["runs"]) walked.push_back(row["runId"].get<std::string>());
    if (got["nextCursor"].is_null()) break;
    got = page({{"limit", "5"}, {"cursor", got["nextCursor"].get<std::string>()}});
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"b6", "a6", "b5", "a5", "b4", "a4", "b3", "a3", "b2", "a2", "b1", "a1",
                                               "b0", "a0"}));
  EXPECT_EQ(page({{"limit", "5"}})["runs"][1]["error"], "Out (out): Binder Error: no column x");

  struct FilterCase {
    std::string name;
    std::map<std::string, std::string> query;
    std::vector<std::string> run_ids;
  };
  const std::vector<FilterCase> filters = {
      {"not_ok", {{"outcome", "failed"}}, {"a6", "a3", "a0"}},
      {"ok_of_one_pipeline", {{"outcome", "ok"}, {"id", "alpha"}}, {"a5", "a4", "a2", "a1"}},
      {"name_words", {{"q", "ORDERS"}, {"outcome", "failed"}}, {"a6", "a3", "a0"}},
      {"recent_only", {{"period", "day"}}, {}},
  };
  for (const FilterCase& c : filters) {
    auto query = c.query;
    query["limit"] = "50";
    std::vector<std::string> ids;
    const Json answer = page(query);
    for (const Json& row : answer["runs"]) ids.push_back(row["runId"].get<std::string>());
    EXPECT_EQ(ids, c.run_ids) << c.name;
  }

  // What came since the newest row a page holds: nothing, then the new run alone.
  const std::string newest = page({{"limit", "5"}})["newest"].get<std::string>();
  got = page({{"limit", "5"}, {"after", newest}});
  EXPECT_EQ(got["runs"].size(), 0u);
  EXPECT_EQ(got["more"], false);
  beta.push_back(console_run_record("2026-03-02T00:00:00+00:00", "ok", "b7"));
  ws.put_history("beta", beta);
  got = page({{"limit", "5"}, {"after", newest}});
  ASSERT_EQ(got["runs"].size(), 1u);
  EXPECT_EQ(got["runs"][0]["runId"], "b7");
  // More than a page came: the page is told to start again.
  const std::string third = page({{"limit", "3"}})["nextCursor"].get<std::string>();
  got = page({{"limit", "1"}, {"after", third}});
  EXPECT_EQ(got["more"], true);
  EXPECT_EQ(got["runs"][0]["runId"], "b7");
}

TEST(ConsoleRunViews, ARunsLogIsThatRunsLines) {
  EnvOverride no_log_dir("SORBEL_LOG_DIR", std::nullopt);
  ConsoleWorkspace ws;
  ws.put("logs/p/runtime.log",
         "{\"event\":\"run_started\",\"run_id\":\"r1\"}\n{\"event\":\"run_finished\",\"run_id\":\"r1\"}\n"
         "{\"event\":\"run_started\",\"run_id\":\"r12\"}\nplain r1 text\n{\"event\":\"run_finished\",\"run_id\":\"r12\"}\n");
  const Json entries =
      Json::parse(log_view(console_get("/api/log", {{"id", "p"}, {"runId", "r1"}}), ws.state()).body)["entries"];
  EXPECT_EQ(entries.dump(), R"([{"event":"run_started","run_id":"r1"},{"event":"run_finished","run_id":"r1"}])");
}

TEST(ConsoleRunViews, LogTailFromTheWritersFolder) {
  EnvOverride no_log_dir("SORBEL_LOG_DIR", std::nullopt);
  ConsoleWorkspace ws;
  ws.put("logs/sales_daily/runtime.log",
         "{\"n\":1}\n\n{\"n\":2}\n   \n{\"n\":3}\r\nplain text line\n{\"n\":5}");
  ws.put("logs/pipeline/runtime.log", "{\"empty\":true}\n");
  ws.put("logs/___/runtime.log", "{\"under\":true}\n");
  const std::string sales = (ws.root() / "logs/sales_daily/runtime.log").string();

  struct Case {
    std::string name;
    std::map<std::string, std::string> query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no_id", {}, R"({"entries":[]})"},
      {"tail_2", {{"id", "sales/daily"}, {"tail", "2"}},
       R"({"entries":[{"raw":"plain text line"},{"n":5}],"file":)" + Json(sales).dump() + "}"},
      {"tail_0", {{"id", "sales/daily"}, {"tail", "0"}}, R"({"entries":[],"file":)" + Json(sales).dump() + "}"},
      {"tail_abc", {{"id", "sales/daily"}, {"tail", "abc"}},
       R"({"entries":[{"n":1},{"n":2},{"n":3},{"raw":"plain text line"},{"n":5}],"file":)" +
           Json(sales).dump() + "}"},
      {"empty_id", {{"id", ""}},
       R"({"entries":[{"empty":true}],"file":)" + Json((ws.root() / "logs/pipeline/runtime.log").string()).dump() + "}"},
      {"all_replaced", {{"id", "/?*"}},
       R"({"entries":[{"under":true}],"file":)" + Json((ws.root() / "logs/___/runtime.log").string()).dump() + "}"},
      {"climb", {{"id", ".."}},
       R"({"entries":[{"empty":true}],"file":)" + Json((ws.root() / "logs/pipeline/runtime.log").string()).dump() + "}"},
      {"missing", {{"id", "nothing"}},
       R"({"entries":[],"file":)" + Json((ws.root() / "logs/nothing/runtime.log").string()).dump() + "}"},
  };
  for (const auto& c : cases) {
    const ConsoleResponse got = log_view(console_get("/api/log", c.query), ws.state());
    EXPECT_EQ(got.status, "200 OK") << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

TEST(ConsoleRunViews, LogTailDefaultsTo200AndReadsOnlyTheEndOfAHugeLog) {
  EnvOverride no_log_dir("SORBEL_LOG_DIR", std::nullopt);
  ConsoleWorkspace ws;
  std::string lines;
  for (int i = 1; i <= 205; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
  ws.put("logs/p/runtime.log", lines);
  Json entries = Json::parse(log_view(console_get("/api/log", {{"id", "p"}}), ws.state()).body)["entries"];
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front()["n"], 6);
  EXPECT_EQ(entries.back()["n"], 205);

  // One line longer than the window, then short ones: the cut line is not shown half.
  std::string huge = "{\"big\":\"" + std::string(kMaxRunLogViewBytes, 'x') + "\"}\n{\"n\":1}\n{\"n\":2}\n";
  ws.put("logs/huge/runtime.log", huge);
  entries = Json::parse(log_view(console_get("/api/log", {{"id", "huge"}, {"tail", "5"}}), ws.state()).body)["entries"];
  EXPECT_EQ(entries.dump(), R"([{"n":1},{"n":2}])");
}

TEST(ConsoleRunViews, RunStatusFromRegistryThenHistories) {
  ConsoleWorkspace ws;
  ws.put("pipelines/orders.json", R"({"nodes": []})");
  ws.put("pipelines/other.json", R"({"nodes": []})");
  RunRecord stored = console_run_record("2026-03-01T08:00:00+00:00", "error", "run-manual-orders-1");
  stored.error = "boom";
  ws.put_history("orders", {console_run_record("2026-03-01T07:00:00+00:00", "ok", "run-manual-orders-0"),
                            stored});
  auto& runs = ws.state().async_runs.value;
  runs["run-a"] = AsyncRun{"orders", "2026-03-01T09:00:00+00:00", {}, std::nullopt};
  runs["run-b"] = AsyncRun{"orders", "2026-03-01T09:01:00+00:00", {},
                           JsonValue(Json{{"id", "orders"}, {"status", "ok"}, {"durationMs", 5}})};
  runs["run-c"] = AsyncRun{"orders", "2026-03-01T09:02:00+00:00", {}, JsonValue(Json{{"error", "x"}})};

  struct Case {
    std::string name;
    std::optional<std::string> run_id;
    std::string status;
    std::string body;
  };
  const std::vector<Case> queued = {
      {"missing", std::nullopt, "400 Bad Request", R"({"error":"missing runId"})"},
      {"queued", "run-a", "200 OK",
       R"({"runId":"run-a","pipelineId":"orders","state":"queued","startedAt":"2026-03-01T09:00:00+00:00"})"},
      {"finished", "run-b", "200 OK",
       R"({"runId":"run-b","pipelineId":"orders","state":"finished","startedAt":"2026-03-01T09:01:00+00:00",)"
       R"("status":"ok","result":{"id":"orders","status":"ok","durationMs":5}})"},
      {"finished_without_status", "run-c", "200 OK",
       R"({"runId":"run-c","pipelineId":"orders","state":"finished","startedAt":"2026-03-01T09:02:00+00:00",)"
       R"("status":"unknown","result":{"error":"x"}})"},
      {"from_history", "run-manual-orders-1", "200 OK",
       R"({"runId":"run-manual-orders-1","pipelineId":"orders","state":"finished",)"
       R"("startedAt":"2026-03-01T08:00:00+00:00","status":"error","durationMs":1500,"rows":12,"error":"boom"})"},
      {"nowhere", "run-zzz", "404 Not Found", R"({"error":"no such run"})"},
  };
  auto check = [&](const Case& c) {
    std::map<std::string, std::string> query;
    if (c.run_id) query["runId"] = *c.run_id;
    const ConsoleResponse got = run_status_view(console_get("/api/run/status", query), ws.state());
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  };
  for (const auto& c : queued) check(c);

  // Once its pipeline holds a slot the same run shows as running.
  ws.state().running_pipelines.value.insert("orders");
  check({"running", "run-a", "200 OK",
         R"({"runId":"run-a","pipelineId":"orders","state":"running","startedAt":"2026-03-01T09:00:00+00:00"})"});
}

}  // namespace
}  // namespace sorbel
