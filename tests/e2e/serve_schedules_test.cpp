// Schedules and plans through a real `sorbel-runner serve`: the write routes over HTTP with
// small CSV pipelines, and a due interval schedule fired by the console's own scheduler.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/records/forms/operational_forms.h"
#include "engine/records/run_history.h"
#include "engine/orchestration/schedules/plans.h"
#include "engine/orchestration/subscriptions/deliveries.h"
#include "engine/records/materialization_log.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/serve_banner.h"

namespace sorbel::e2e {
namespace {

using json = nlohmann::json;

// in.csv through an optional wait into its own output file; a missing source makes it fail.
std::string scheduled_copy_pipeline(const fs::path& root, const std::string& source, const std::string& target,
                                    int wait_ms = 0) {
  // The path goes into the JSON text as it is, without escaping, so root and file names must hold
  // no quotes or backslashes. Joining it to root makes it independent of the directory the server
  // runs in.
  const std::string src = R"({"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" +
                          (root / source).string() + R"("}}})";
  const std::string out = R"({"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" +
                          (root / target).string() + R"("}}})";
  // With no wait the source feeds the sink over a single edge; otherwise a pause node sits between
  // them and the graph needs two edges.
  if (wait_ms == 0)
    return R"({"nodes": [)" + src + "," + out +
           R"(], "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
  return R"({"nodes": [)" + src + R"(,
  {"id": "pause", "type": "transform", "position": {"x": 100, "y": 0},
   "data": {"label": "Pause", "componentId": "ctl.wait", "properties": {"duration": )" +
         std::to_string(wait_ms) + R"(, "unit": "milliseconds"}}},)" + out + R"(],
 "edges": [{"id": "e1", "source": "src", "target": "pause", "sourceHandle": "main", "targetHandle": "main"},
           {"id": "e2", "source": "pause", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

// A status of 0 means that no complete status line came back, so a check against a real code such
// as 200 fails instead of passing by chance.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Gives each test a workspace of its own with three working pipelines and one failing one. SetUp
// does not start the server: a test calls start itself, after writing what the server should find,
// and can then use send.
class ServeSchedules : public testing::Test {
 protected:
  void SetUp() override {
    // The canonical form has no symbolic links, so the paths built from it in pipelines and asset
    // URIs all spell the workspace the same way.
    ws = fs::canonical(dir.path());
    write_text(ws / "in.csv", "id\n1\n2\n");
    // All three read the same input but write different outputs, so the presence of orders.csv or
    // returns.csv tells which pipeline ran.
    for (const char* name : {"orders", "returns", "stock"})
      write_text(ws / "pipelines" / (std::string(name) + ".json"),
                 scheduled_copy_pipeline(ws, "in.csv", std::string(name) + ".csv"));
    // missing.csv is never created, which is what makes this pipeline fail when it runs.
    write_text(ws / "pipelines" / "broken.json", scheduled_copy_pipeline(ws, "missing.csv", "broken.csv"));
  }
  void start(EnvChanges env, std::vector<std::string> flags = {}) {
    port = testing_peers::free_loopback_port();
    // setpriv asks the kernel to kill the server when its parent dies, so a test program that
    // crashes before TearDown leaves no server behind.
    std::vector<std::string> args{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port",
                                  std::to_string(port), "--workspace", ws.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    // The token is passed without a value, as send puts no authorization header in its requests.
    env.emplace("SORBEL_CONSOLE_TOKEN", std::nullopt);
    server = std::make_unique<BackgroundProgram>("/usr/bin/setpriv", args, ws, env, ws / "s.out", ws / "s.err");
    // The banner on standard error marks the server as ready, so requests must wait for it. On a
    // timeout the same output becomes the failure message.
    ASSERT_TRUE(wait_until([&] { return testing_peers::serve_banner_printed(err()); }, std::chrono::seconds(20)))
        << err();
  }
  std::string err() const { return read_text(ws / "s.err"); }
  // Writes the request by hand over a raw socket. Content-Length is taken from the body, so an
  // empty body is announced as 0, which the GET calls and the first refused case use.
  HttpReply send(const std::string& method, const std::string& path, const std::string& body) {
    const std::string answer = testing_peers::loopback_raw_exchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    HttpReply reply;
    // In "HTTP/1.1 200 OK" the code starts at index 9, after the eight characters of the version
    // and a space. The length check ensures that all three digits are there.
    if (answer.size() > 12) reply.status = std::stoi(answer.substr(9, 3));
    // The first blank line ends the headers; adding 4 skips its two CRLF pairs. The rest is kept
    // exactly as received.
    if (auto at = answer.find("\r\n\r\n"); at != std::string::npos) reply.body = answer.substr(at + 4);
    return reply;
  }
  // The pointer is null when start was never called or when a test has already killed and reset
  // the server.
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it alive until
  // the server object is gone.
  TempDir dir;
  fs::path ws;
  int port = 0;
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(ServeSchedules, ScheduleWritesAreCheckedBeforeTheFileChanges) {
  start({}, {"--tick-interval", "3600"});
  struct Refused {
    std::string body;
    std::string error;
  };
  // An id that is a number counts as missing, just like an empty or unparsable body. The last case
  // has four cron fields where five are needed.
  const std::vector<Refused> refused = {
      {"", "missing id"},
      {"not json", "missing id"},
      {R"({"id": 5, "intervalMinutes": 5})", "missing id"},
      {R"({"id": "orders", "enabled": true})",
       "An enabled schedule needs a cron expression or an interval greater than zero"},
      {R"({"id": "orders", "enabled": true, "cron": "0 9 * *"})",
       "Invalid cron expression (use 5 fields, e.g. `0 9 * * 1`)"},
  };
  for (const Refused& r : refused) {
    HttpReply reply = send("POST", "/api/schedules", r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_EQ(json::parse(reply.body)["error"], r.error) << r.body;
  }
  // This has to come before the first accepted write: the file's absence shows that none of the
  // refusals created it.
  EXPECT_FALSE(fs::exists(schedules_path(ws)));

  HttpReply ok = send("POST", "/api/schedules", R"({"id": "orders", "enabled": true, "cron": "0 9 * * 1",
                                                     "timezone": "Europe/Brussels"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // The next request reuses the id orders with a valid interval but an unknown time zone.
  // Comparing the whole text shows that the refusal left the earlier cron schedule in place.
  const std::string saved = read_text(schedules_path(ws));
  HttpReply zone = send("POST", "/api/schedules", R"({"id": "orders", "enabled": true, "intervalMinutes": 5,
                                                       "timezone": "Atlantis/Capital"})");
  EXPECT_EQ(zone.status, 400);
  EXPECT_EQ(read_text(schedules_path(ws)), saved);

  // The console's schedule view shows what was written.
  HttpReply view = send("GET", "/api/schedules", "");
  ASSERT_EQ(view.status, 200);
  // The view is keyed by pipeline, and the schedule posted with the id orders appears there as
  // panel-orders.
  json orders = json::parse(view.body)["orders"];
  EXPECT_EQ(orders["id"], "panel-orders");
  EXPECT_EQ(orders["cron"], "0 9 * * 1");
  EXPECT_EQ(orders["timezone"], "Europe/Brussels");
}

TEST_F(ServeSchedules, PlansAreSavedSortedRemovedAndRun) {
  start({}, {"--tick-interval", "3600"});
  // Reads the ids from the stored plans instead of asking the server, in stored order. A load
  // error is reported as a failure and yields an empty list.
  auto plan_ids = [&] {
    std::vector<std::string> ids;
    auto plans = load_plans(ws);
    EXPECT_TRUE(plans) << plans.error();
    if (plans)
      for (const Plan& p : *plans) ids.push_back(p.id);
    return ids;
  };
  const std::string b = R"({"id": "b", "name": "B", "stopOnFailure": true,
      "steps": [{"name": "first", "pipelines": ["broken", "pipelines/orders.json"]},
                {"name": "second", "pipelines": [" returns ", "stock.json"]}]})";
  HttpReply saved = send("POST", "/api/plans", b);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"saved":"b"})");
  EXPECT_EQ(send("POST", "/api/plans", R"({"id": "a", "name": "A", "steps": [{"name": "s", "pipelines": ["orders"]}]})")
                .status,
            200);
  // b was saved first, so this order shows that plans are sorted by id.
  EXPECT_EQ(plan_ids(), (std::vector<std::string>{"a", "b"}));

  const std::string before = read_text(plans_path(ws));
  HttpReply invalid = send("POST", "/api/plans", R"({"id": " ", "name": "x", "steps": []})");
  EXPECT_EQ(invalid.status, 400);
  // An id of one space counts as empty, and both problems are reported in one answer, joined by a
  // semicolon.
  EXPECT_EQ(invalid.body, R"({"error":"a plan needs an id; a plan needs at least one step"})");
  HttpReply not_plan = send("POST", "/api/plans", R"({"id": "c", "steps": "all"})");
  EXPECT_EQ(not_plan.status, 400);
  EXPECT_TRUE(json::parse(not_plan.body)["error"].get<std::string>().starts_with("that is not a plan: "))
      << not_plan.body;
  // Removing an id that no plan has still answers 200 and names it; the ids and the file's length
  // stay the same.
  HttpReply removed = send("DELETE", "/api/plans", R"({"id": "zzz"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"removed":"zzz"})");
  EXPECT_EQ(plan_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_text(plans_path(ws)).size(), before.size());

  HttpReply unknown = send("POST", "/api/plans/run", R"({"id": "nope"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no plan with that id"})");

  // The failing pipeline does not stop its own step; the next step is skipped without an error.
  HttpReply run = send("POST", "/api/plans/run", R"({"id": "b"})");
  // A plan that fails still answers 200, with the failure in the body. The files and history are
  // checked without waiting, so the reply must come after the run has ended.
  ASSERT_EQ(run.status, 200) << run.body;
  json outcome = json::parse(run.body);
  EXPECT_EQ(outcome["planId"], "b");
  EXPECT_EQ(outcome["status"], "failed");
  ASSERT_EQ(outcome["steps"].size(), 2u);
  const json& first = outcome["steps"][0]["pipelines"];
  EXPECT_EQ(first[0]["pipeline"], "broken");
  EXPECT_EQ(first[0]["status"], "failed");
  EXPECT_TRUE(first[0].contains("error"));
  EXPECT_EQ(first[1], json::parse(R"({"pipeline": "pipelines/orders.json", "status": "ok"})"));
  // Comparing whole objects also proves that the skipped entries carry no error key, and that
  // references are echoed as written, spaces included.
  EXPECT_EQ(outcome["steps"][1]["pipelines"],
            json::parse(R"([{"pipeline": " returns ", "status": "skipped"}, {"pipeline": "stock.json", "status": "skipped"}])"));
  EXPECT_TRUE(fs::exists(ws / "orders.csv"));
  EXPECT_FALSE(fs::exists(ws / "returns.csv"));
  // The plan named this pipeline pipelines/orders.json, yet its run is recorded under the bare
  // name orders.
  std::vector<RunRecord> history = load_run_history(ws, "orders");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].trigger, "plan");

  // Once the first step continues on failure, the second runs (its references, however written,
  // name the same files).
  ASSERT_EQ(send("POST", "/api/plans",
                 R"({"id": "b", "name": "B", "stopOnFailure": true,
                     "steps": [{"name": "first", "pipelines": ["broken"], "continueOnFailure": true},
                               {"name": "second", "pipelines": [" returns ", "stock.json"]}]})")
                .status,
            200);
  json again = json::parse(send("POST", "/api/plans/run", R"({"id": "b"})").body);
  // Continuing past the failure lets the second step run but does not clear it: the plan as a
  // whole still counts as failed.
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["steps"][1]["pipelines"],
            json::parse(R"([{"pipeline": " returns ", "status": "ok"}, {"pipeline": "stock.json", "status": "ok"}])"));
  EXPECT_TRUE(fs::exists(ws / "returns.csv"));

  // The request's parameters reach every pipeline of the plan.
  std::string regional = scheduled_copy_pipeline(ws, "in.csv", "out-${region}.csv");
  // Position 1 is just after the opening brace, so the fragment needs its trailing comma: {"nodes"
  // becomes {"parameters": ..., "nodes".
  write_text(ws / "pipelines" / "regional.json", regional.insert(1, R"("parameters": {"region": {"default": "all"}},)"));
  ASSERT_EQ(send("POST", "/api/plans", R"({"id": "r", "name": "R", "steps": [{"name": "s", "pipelines": ["regional"]}]})")
                .status,
            200);
  HttpReply regional_run = send("POST", "/api/plans/run", R"({"id": "r", "params": {"region": "eu"}})");
  EXPECT_EQ(regional_run.body,
            R"({"planId":"r","status":"ok","steps":[{"name":"s","pipelines":[{"pipeline":"regional","status":"ok"}]}]})");
  // The region eu replaces the default all in the sink's path; out-all.csv would appear if the
  // request's parameter were lost.
  EXPECT_TRUE(fs::exists(ws / "out-eu.csv"));
  EXPECT_FALSE(fs::exists(ws / "out-all.csv"));

  EXPECT_EQ(send("DELETE", "/api/plans", R"({"id": "b"})").body, R"({"removed":"b"})");
  EXPECT_EQ(send("DELETE", "/api/plans", R"({"id": "r"})").body, R"({"removed":"r"})");
  EXPECT_EQ(plan_ids(), std::vector<std::string>{"a"});
}

// A schedule due every second on a one-second tick, whose run takes longer than that: the
// console fires it, never starts a second firing while one runs, and records each outcome.
TEST_F(ServeSchedules, ADueIntervalScheduleFiresOneAtATime) {
  // The 2500 ms pause outlasts two one-second intervals, so the schedule falls due again while its
  // run is still going.
  write_text(ws / "pipelines" / "slow.json", scheduled_copy_pipeline(ws, "in.csv", "slow.csv", 2500));
  start({{"SORBEL_TICK_INTERVAL", "1"}});
  ASSERT_EQ(send("POST", "/api/schedules", R"({"id": "slow", "enabled": true, "intervalSeconds": 1})").status, 200);
  // Waiting for a second finished run shows that the schedule fires again once the first has
  // ended.
  ASSERT_TRUE(wait_until([&] { return load_run_history(ws, "slow").size() >= 2; }, std::chrono::seconds(60)))
      << err();
  // Killing the server first keeps the log, history and schedules from changing while they are
  // compared.
  server->signal(SIGKILL);
  server.reset();

  const std::string log = err();
  EXPECT_NE(log.find("sorbel-runner: scheduled slow -> ok\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sorbel-runner: scheduled slow is still running, not started again\n"), std::string::npos) << log;
  std::vector<RunRecord> history = load_run_history(ws, "slow");
  ASSERT_GE(history.size(), 2u);
  for (const RunRecord& r : history) {
    EXPECT_EQ(r.trigger, "scheduled");
    EXPECT_EQ(r.status, "ok");
    EXPECT_GE(r.duration_ms, 2500u);
  }
  auto schedules = load_schedules(ws);
  ASSERT_TRUE(schedules) << schedules.error();
  ASSERT_EQ(schedules->size(), 1u);
  EXPECT_EQ((*schedules)[0].last_run_status, "ok");
  // A missing duration becomes 0 and fails the check instead of being dereferenced.
  EXPECT_GE((*schedules)[0].last_run_duration_ms.value_or(0), 2500u);
  EXPECT_TRUE((*schedules)[0].last_run_at.has_value());
}

// The scheduler thread ticks and says so: the metrics' time since the last tick stays below
// the time since start-up.
TEST_F(ServeSchedules, TheSchedulerTicks) {
  start({{"SORBEL_TICK_INTERVAL", "1"}});
  // Four seconds is well past the limit of 2 checked below, so a value that merely counted from
  // start-up would fail.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  HttpReply metrics = send("GET", "/metrics", "");
  ASSERT_EQ(metrics.status, 200);
  // The leading newline ties the match to the start of a line, which passes over the HELP and TYPE
  // comments, and the trailing space rules out longer names. The number follows directly.
  const std::string name = "\nsorbel_scheduler_seconds_since_tick ";
  auto at = metrics.body.find(name);
  ASSERT_NE(at, std::string::npos) << metrics.body;
  EXPECT_LE(std::stoi(metrics.body.substr(at + name.size())), 2) << metrics.body;
  EXPECT_EQ(send("GET", "/readyz", "").body, "ready");
}

// The console's subscription pump: a publication of one daily window runs a consumer that is
// partitioned like its producer for that window.
TEST_F(ServeSchedules, APartitionedPublicationRunsTheConsumerForItsWindow) {
  // Ends in a comma because with_top inserts it right after the document's opening brace.
  const std::string daily = R"("partition": {"type": "time", "cadence": "day", "timezone": "UTC"},)";
  auto with_top = [](std::string doc, const std::string& top) { return doc.insert(1, top); };
  write_text(ws / "pipelines" / "producer.json",
             with_top(scheduled_copy_pipeline(ws, "in.csv", "lake.csv"), daily));
  write_text(ws / "pipelines" / "consumer.json",
             with_top(scheduled_copy_pipeline(ws, "in.csv", "report-${partition_key}.csv"),
                      daily + R"("parameters": {"partition_key": {"default": "none"}},)"));
  write_text(ws / "subscriptions.json",
             R"([{"id": "daily-report", "pipelineId": "consumer", "assets": ["*lake.csv"]}])");
  // The publication is written straight to the log, so the producer never has to run. The consumer
  // reads in.csv, so lake.csv need not exist either.
  Event event;
  event.eventId = "mat-00000000000000bb";
  event.pipelineId = "producer";
  event.partitionKey = "2024-05-03";
  event.trigger = "backfill";
  event.committedAt = "2024-05-04T01:00:00+00:00";
  event.assets = {"file://" + (ws / "lake.csv").string()};
  ASSERT_TRUE(append_materialization_event(ws, event));

  start({{"SORBEL_TICK_INTERVAL", "1"}});
  // The checks that follow do not wait again, so they rely on the delivery being recorded after
  // the consumer's run has ended.
  ASSERT_TRUE(wait_until([&] { return load_deliveries(ws).size() == 1; }, std::chrono::seconds(30))) << err();
  EXPECT_TRUE(fs::exists(ws / "report-2024-05-03.csv")) << err();
  // This name would come from the parameter's default, none, if the window's key did not reach the
  // consumer.
  EXPECT_FALSE(fs::exists(ws / "report-none.csv"));
  const Delivery d = load_deliveries(ws).begin()->second;
  EXPECT_EQ(d.state, DeliveryState::Delivered);
  // The message is evaluated only when the check fails, which is when lastError holds a value.
  EXPECT_FALSE(d.lastError) << *d.lastError;
  std::vector<RunRecord> history = load_run_history(ws, "consumer");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].trigger, "materialization");
  EXPECT_NE(err().find("sorbel-runner: consumer triggered by mat-00000000000000bb -> ok\n"), std::string::npos) << err();
}

}  // namespace
}  // namespace sorbel::e2e
