// Pipeline runs through the real `sorbel-runner serve` over HTTP: a pool of one that queues the
// second run, the run lock's 409, cancelling a running run, a failure alert to a loopback
// webhook receiver, and many clients starting, polling and cancelling runs at once.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"
#include "tests/support/alert_peers.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;

// in.csv -> (optional SQL) -> <name>.out.csv, absolute paths.
std::string console_runs_pipeline(const fs::path& ws, const std::string& name,
                                   const std::string& sql = "") {
  const std::string src = R"({"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" + (ws / "in.csv").string() + R"("}}})";
  const std::string out = R"({"id": "out", "position": {"x": 2, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" + (ws / (name + ".out.csv")).string() + R"("}}})";
  if (sql.empty())
    return R"({"nodes": [)" + src + "," + out + R"(], "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
  const std::string mid = R"({"id": "calc", "position": {"x": 1, "y": 0},
  "data": {"label": "Calc", "componentId": "code.sql", "properties": {"sql": ")" + sql + R"("}}})";
  return R"({"nodes": [)" + src + "," + mid + "," + out +
         R"(], "edges": [{"id": "e1", "source": "src", "target": "calc"}, {"id": "e2", "source": "calc", "target": "out"}]})";
}

// A run that goes on until it is stopped: a cross join far too large to finish in a test.
const char* kConsoleRunsSlowSql =
    "SELECT count(*) AS n FROM input, range(200000000) a, range(200000000) b";

// Microseconds since 1970 of an RFC 3339 UTC text ("2026-01-02T03:04:05.123456+00:00").
long long console_runs_micros(const json& text) {
  const std::string t = text.is_string() ? text.get<std::string>() : std::string();
  std::tm tm{};
  if (t.size() < 19 || ::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  long long micros = static_cast<long long>(::timegm(&tm)) * 1000000;
  if (t.size() > 20 && t[19] == '.') {
    long long fraction = 0;
    int digits = 0;
    for (std::size_t i = 20; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && digits < 6; ++i, ++digits)
      fraction = fraction * 10 + (t[i] - '0');
    for (; digits < 6; ++digits) fraction *= 10;
    micros += fraction;
  }
  return micros;
}

struct ConsoleRunsAnswer {
  int status = 0;
  json body;
};

class ConsoleRuns : public testing::Test {
 protected:
  void start(EnvChanges env = {}) {
    write_text(dir.path() / "in.csv", "id\n1\n2\n3\n");
    port = free_loopback_port();
    env.emplace("SORBEL_CONSOLE_TOKEN", std::nullopt);
    server = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port",
                                 std::to_string(port), "--workspace", dir.path().string()},
        dir.path(), env, dir.path() / "s.out", dir.path() / "s.err");
    ASSERT_TRUE(wait_until([&] { return read_text(dir.path() / "s.err").find("sorbel-runner: workspace ") !=
                                        std::string::npos; },
                           std::chrono::seconds(20)))
        << read_text(dir.path() / "s.err");
  }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }
  ConsoleRunsAnswer send(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.set_header("Host", "127.0.0.1");
    if (method != "GET") req.set_header("Content-Type", "application/json"), req.body = body;
    auto res = client.send(req);
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  ConsoleRunsAnswer start_async(const std::string& file) {
    return send("POST", "/api/run/async", json{{"file", file}}.dump());
  }
  // GET /api/run/status until the run is finished; its last answer.
  json await_finished(const std::string& run_id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    json last;
    wait_until([&] {
      last = send("GET", "/api/run/status?runId=" + run_id).body;
      return last.is_object() && last.value("state", "") == "finished";
    }, limit);
    return last;
  }
  std::optional<json> receipt(const std::string& run_id) {
    const fs::path file = dir.path() / "runs" / "receipts" / (run_id + ".json");
    if (!fs::exists(file)) return std::nullopt;
    json parsed = json::parse(read_text(file), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  std::vector<json> audit_lines() {
    std::vector<json> lines;
    for (const std::string& line : lines_of(read_text(dir.path() / "logs" / "audit.ndjson")))
      if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(ConsoleRuns, APoolOfOneQueuesTheSecondRunAndACancelStopsTheFirst) {
  write_text(dir.path() / "slow.json", console_runs_pipeline(dir.path(), "slow", kConsoleRunsSlowSql));
  write_text(dir.path() / "quick.json", console_runs_pipeline(dir.path(), "quick"));
  start({{"SORBEL_MAX_CONCURRENT_RUNS", "1"}});

  ConsoleRunsAnswer slow = start_async("slow.json");
  ASSERT_EQ(slow.status, 202) << slow.body;
  const std::string slow_id = slow.body["runId"];
  ASSERT_TRUE(wait_until([&] { auto r = receipt(slow_id); return r && r->value("startedAt", "") != ""; },
                         std::chrono::seconds(20)));
  ConsoleRunsAnswer quick = start_async("quick.json");
  ASSERT_EQ(quick.status, 202) << quick.body;
  const std::string quick_id = quick.body["runId"];
  ASSERT_TRUE(wait_until([&] { auto r = receipt(quick_id); return r && r->value("state", "") == "queued"; },
                         std::chrono::seconds(20)));
  json queued = *receipt(quick_id);
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["queueReason"], "resource_pool_capacity");
  EXPECT_EQ(queued["resourcePool"], "default");

  // While the slow run holds its pipeline, neither start may run it a second time.
  ConsoleRunsAnswer again = start_async("slow.json");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.value("error", "").find("already running"), std::string::npos) << again.body;
  ConsoleRunsAnswer sync_again = send("POST", "/api/run", R"({"file": "slow.json"})");
  EXPECT_EQ(sync_again.status, 409) << sync_again.body;

  ConsoleRunsAnswer cancel = send("DELETE", "/api/run?runId=" + slow_id);
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, (json{{"runId", slow_id}, {"pipelineId", "slow"}, {"cancelling", true}}));
  json slow_done = await_finished(slow_id);
  EXPECT_EQ(slow_done["status"], "cancelled") << slow_done;
  EXPECT_EQ(slow_done["result"]["status"], "cancelled");

  json quick_done = await_finished(quick_id);
  EXPECT_EQ(quick_done["status"], "ok") << quick_done;
  json final_receipt = *receipt(quick_id);
  EXPECT_EQ(final_receipt["state"], "finished");
  EXPECT_FALSE(final_receipt.contains("queueReason"));
  EXPECT_GT(final_receipt.value("queueMs", 0), 0) << final_receipt;

  // Afterwards the pipeline runs again, now synchronously.
  ConsoleRunsAnswer sync = send("POST", "/api/run", R"({"file": "quick.json"})");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.body["status"], "ok");

  std::size_t runs = 0, cancels = 0;
  for (const json& line : audit_lines()) {
    if (line["action"] == "pipeline.run") ++runs;
    if (line["action"] == "pipeline.cancel") ++cancels;
  }
  EXPECT_EQ(runs, 5u);
  EXPECT_EQ(cancels, 1u);
}

TEST_F(ConsoleRuns, AFailedRunSendsTheFailureAlert) {
  alert_testing::AlertPeer receiver;
  ASSERT_TRUE(receiver.start(dir.path(), "receiver", alert_testing::kAlertReceiverScript));
  write_text(dir.path() / "alerts.json",
             R"({"rules": [{"match": "broken", "on": ["failure"], "cooldownMinutes": 0,
                 "channel": "webhook", "url": ")" + receiver.url("/hook") + R"("}]})");
  write_text(dir.path() / "broken.json",
             console_runs_pipeline(dir.path(), "broken", "SELECT no_such_column FROM input"));
  start();
  ConsoleRunsAnswer failed = send("POST", "/api/run", R"({"file": "broken.json"})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.body["status"], "error");
  ASSERT_TRUE(wait_until([&] { return !receiver.records().empty(); }, std::chrono::seconds(20)));
  const std::string sent = receiver.records()[0].dump();
  EXPECT_NE(sent.find("broken FAILED"), std::string::npos) << sent;
}

// 16 clients for 20 seconds start runs of 8 small pipelines on a pool of 2, poll them and cancel
// some. Every accepted run ends finished, with a finished receipt and one history entry; no two
// runs of a pipeline overlap; nothing answers 5xx; each POST leaves one audit line.
TEST_F(ConsoleRuns, ManyClientsStartPollAndCancelRuns) {
  constexpr int kPipelines = 8;
  for (int i = 0; i < kPipelines; ++i) {
    const std::string name = "load" + std::to_string(i);
    write_text(dir.path() / (name + ".json"), console_runs_pipeline(dir.path(), name));
  }
  start({{"SORBEL_MAX_CONCURRENT_RUNS", "2"}});

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> accepted;  // (pipeline, run id)
  std::map<std::string, std::size_t> accepted_of;
  std::atomic<int> posts{0}, server_errors{0}, conflicts{0}, unexpected{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      int round = 0;
      while (std::chrono::steady_clock::now() < until) {
        const std::string pipeline = "load" + std::to_string((c + round++) % kPipelines);
        {
          // Stay under what the workspace keeps (200 receipts, 50 history entries a pipeline),
          // so that every accepted run can still be checked at the end.
          std::lock_guard lock(mu);
          // Once the workspace keeps no more, no further start can be checked: the load is over.
          if (accepted.size() >= 190) break;
          if (accepted_of[pipeline] >= 45) {
            send("GET", "/api/run/status?runId=none");
            continue;
          }
        }
        ConsoleRunsAnswer started = start_async(pipeline + ".json");
        ++posts;
        if (started.status >= 500 || started.status == 0) ++server_errors;
        if (started.status == 409) {
          ++conflicts;
          continue;
        }
        if (started.status != 202) {
          ++unexpected;
          continue;
        }
        const std::string run_id = started.body["runId"];
        {
          std::lock_guard lock(mu);
          accepted.emplace_back(pipeline, run_id);
          ++accepted_of[pipeline];
        }
        if (round % 3 == 0) {
          ConsoleRunsAnswer cancel = send("DELETE", "/api/run?runId=" + run_id);
          if (cancel.status != 200) ++unexpected;
        }
        ConsoleRunsAnswer status = send("GET", "/api/run/status?runId=" + run_id);
        if (status.status >= 500 || status.status == 0) ++server_errors;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(server_errors.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  ASSERT_FALSE(accepted.empty());
  // Within the kept counts: at most 200 receipts and 50 history entries of a pipeline.
  EXPECT_LE(accepted.size(), 200u);
  RecordProperty("accepted_runs", static_cast<int>(accepted.size()));
  RecordProperty("refused_runs", conflicts.load());

  std::map<std::string, std::vector<std::string>> by_pipeline;
  for (const auto& [pipeline, run_id] : accepted) {
    json done = await_finished(run_id);
    ASSERT_EQ(done.value("state", ""), "finished") << run_id << " " << done;
    auto r = receipt(run_id);
    ASSERT_TRUE(r) << run_id;
    EXPECT_EQ((*r)["state"], "finished") << *r;
    by_pipeline[pipeline].push_back(run_id);
  }
  for (const auto& [pipeline, ids] : by_pipeline) {
    json history = json::parse(read_text(dir.path() / "runs" / (pipeline + ".json")), nullptr, false);
    ASSERT_TRUE(history.is_array()) << pipeline;
    std::map<std::string, int> seen;
    std::vector<std::pair<long long, long long>> spans;  // (receipt started, history written)
    for (const json& entry : history) {
      const std::string id = entry.value("run_id", "");
      seen[id]++;
      auto r = receipt(id);
      if (r) spans.emplace_back(console_runs_micros((*r)["at"]), console_runs_micros(entry["at"]));
    }
    for (const std::string& id : ids) EXPECT_EQ(seen[id], 1) << pipeline << " " << id;
    // No overlap: each run of the pipeline starts after the one before it was recorded.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
      EXPECT_GE(spans[i].first, spans[i - 1].second) << pipeline << " run " << i;
  }
  std::size_t run_lines = 0;
  for (const json& line : audit_lines())
    if (line["action"] == "pipeline.run") ++run_lines;
  EXPECT_EQ(run_lines, static_cast<std::size_t>(posts.load()));
}

// One pipeline file run by the runner, the MCP server (started in another folder) and the
// console: its display name differs from its file stem, yet all three name the run after the
// stem, so they take one lock, keep one saved state (each run passes only the rows added since
// the last) and log into one folder; relative paths are the workspace's for all three.
// A run started and waited for (not in the background) is seen by every other client, with its
// id and since when it runs, and one of them cancels it; the cancelled run is counted apart,
// neither a success nor a failure.
TEST_F(ConsoleRuns, ARunAnotherClientWaitsForIsSeenAndCancelledFromElsewhere) {
  write_text(dir.path() / "slow.json", console_runs_pipeline(dir.path(), "slow", kConsoleRunsSlowSql));
  start();
  ConsoleRunsAnswer waited;
  std::thread starter([&] { waited = send("POST", "/api/run", R"({"file": "slow.json"})"); });
  json active;
  ASSERT_TRUE(wait_until([&] {
    json rows = send("GET", "/api/pipelines").body["pipelines"];
    for (const json& row : rows)
      if (row["id"] == "slow" && !row["activeRuns"].empty() && row["activeRuns"][0]["state"] == "running")
        active = row["activeRuns"][0];
    return active.is_object();
  }, std::chrono::seconds(20)));
  EXPECT_EQ(active["trigger"], "manual");
  EXPECT_GT(console_runs_micros(active["startedAt"]), 0) << active;
  const std::string run_id = active["runId"];
  EXPECT_TRUE(receipt(run_id).has_value()) << run_id;

  ConsoleRunsAnswer cancel = send("DELETE", "/api/run?runId=" + run_id);
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.body, (json{{"runId", run_id}, {"pipelineId", "slow"}, {"cancelling", true}}));
  starter.join();
  ASSERT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(waited.body["status"], "cancelled");
  EXPECT_EQ(waited.body["runId"], run_id);
  for (const json& row : send("GET", "/api/pipelines").body["pipelines"])
    if (row["id"] == "slow") {
      EXPECT_TRUE(row["activeRuns"].empty()) << row;
    }
  EXPECT_EQ(send("DELETE", "/api/run?runId=" + run_id).status, 404);

  json summary = send("GET", "/api/summary").body;
  EXPECT_EQ(summary["totalRuns"], 1);
  EXPECT_EQ(summary["cancelled"], 1);
  EXPECT_EQ(summary["failed"], 0);
}

// Every run of a pipeline is in the history the console reads, whoever ran it: backfill slices
// from the command line, and an editor run of the pipeline file, which goes by the pipeline's
// own name and so also shares its run lock.
TEST_F(ConsoleRuns, BackfillSlicesAndEditorRunsAreInThePipelinesHistory) {
  const fs::path ws = dir.path();
  const std::string daily = kDailyPartitionPipeline;
  write_text(ws / "pipelines" / "daily.json", daily);
  for (const char* day : {"2024-01-01", "2024-01-02", "k"}) write_text(ws / (std::string("in-") + day + ".csv"), "id\n1\n");
  ProcResult filled = run_runner({"backfill", "create", "pipelines/daily.json", "--from", "2024-01-01", "--to",
                                  "2024-01-02"},
                                 ws, {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(filled.code, 0) << filled.out << filled.err;

  // The editor, on the same workspace, runs the pipeline's document under its file's id.
  write_text(ws / "dist" / "index.html", "<html></html>");
  const int web_port = free_loopback_port();
  BackgroundProgram web("/usr/bin/setpriv",
                        {"--pdeathsig", "KILL", runner_bin().string(), "web", "--dist", "dist", "--port",
                         std::to_string(web_port), "--workspace", ws.string()},
                        ws, {{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, ws / "w.out", ws / "w.err");
  ASSERT_TRUE(wait_until([&] { return read_text(ws / "w.err").find("schedules") != std::string::npos; },
                         std::chrono::seconds(20)))
      << read_text(ws / "w.err");
  // The editor passes no parameter values: its document names the day's file itself.
  json document = json::parse(daily);
  document["nodes"][0]["data"]["properties"]["path"] = "in-k.csv";
  const std::string run_body = json{{"pipeline", document}, {"pipelineId", "pipelines/daily.json"}}.dump();
  std::string ran = testing_peers::loopback_raw_exchange(
      web_port, "POST /api/cmd/run_pipeline HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(run_body.size()) + "\r\n\r\n" + run_body);
  ASSERT_EQ(ran.substr(0, ran.find("\r\n")), "HTTP/1.1 200 OK") << ran;
  EXPECT_NE(ran.find(R"("status":"ok")"), std::string::npos) << ran;
  web.signal(SIGKILL);

  start();
  const ConsoleRunsAnswer runs = send("GET", "/api/runs");
  std::multiset<std::string> triggers;
  for (const json& run : runs.body["runs"]) {
    EXPECT_EQ(run["id"], "daily") << run;
    EXPECT_EQ(run["status"], "ok") << run;
    triggers.insert(run["trigger"].get<std::string>());
  }
  EXPECT_EQ(triggers, (std::multiset<std::string>{"partition", "partition", "web"})) << runs.status << runs.body;
  for (const json& row : send("GET", "/api/pipelines").body["pipelines"])
    if (row["id"] == "daily") {
      EXPECT_EQ(row["lastStatus"], "ok") << row;
    }
  std::set<std::string> receipt_names;
  for (const auto& entry : fs::directory_iterator(ws / "runs" / "receipts"))
    receipt_names.insert(json::parse(read_text(entry.path())).value("pipelineName", ""));
  EXPECT_EQ(receipt_names, (std::set<std::string>{"daily"}));
}

TEST_F(ConsoleRuns, RunnerMcpAndConsoleRunsOfOneFileShareOneLockAndOneSavedState) {
  const fs::path ws = dir.path();
  write_text(ws / "orders_daily.json", R"({"formatVersion":1,"name":"Orders Daily","nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv","properties":{"path":"data/in.csv"}}},
    {"id":"inc","position":{"x":1,"y":0},"data":{"label":"Inc","componentId":"xf.incremental","properties":{"column":"id"}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"out"}]})");
  fs::create_directories(ws / "data");
  auto out_ids = [&] {
    auto lines = lines_of(read_text(ws / "out.csv"));
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (!lines[i].empty()) ids.push_back(lines[i]);
    return ids;
  };

  write_text(ws / "data" / "in.csv", "id\n1\n2\n");
  auto runner = run_runner({"orders_daily.json"}, ws);
  ASSERT_EQ(runner.code, 0) << runner.out << runner.err;
  EXPECT_EQ(out_ids(), (std::vector<std::string>{"1", "2"}));

  write_text(ws / "data" / "in.csv", "id\n1\n2\n3\n");
  TempDir elsewhere;
  json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "run_pipeline"},
                           {"arguments", {{"path", (ws / "orders_daily.json").string()}, {"workspace", ws.string()}}}}}};
  auto mcp = mcp_test::run_mcp_server(call.dump() + "\n", elsewhere.path(),
                                      {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}}, {}, 1);
  ASSERT_EQ(mcp.code, 0) << mcp.err;
  json reply = json::parse(mcp.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << mcp.out;
  ASSERT_EQ(reply["result"]["isError"], false) << mcp.out;
  EXPECT_EQ(json::parse(reply["result"]["content"][0]["text"].get<std::string>())["status"], "ok") << mcp.out;
  EXPECT_EQ(out_ids(), (std::vector<std::string>{"3"}));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "out.csv"));

  write_text(ws / "data" / "in.csv", "id\n1\n2\n3\n4\n");
  start();
  ConsoleRunsAnswer console = send("POST", "/api/run", R"({"file": "orders_daily.json"})");
  ASSERT_EQ(console.status, 200) << console.body.dump();
  EXPECT_EQ(out_ids(), (std::vector<std::string>{"4"}));

  auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  };
  EXPECT_EQ(names_in(ws / "state"), (std::set<std::string>{"orders_daily"}));
  std::set<std::string> run_locks;
  for (const std::string& name : names_in(ws / ".sorbel" / "locks"))
    if (name.ends_with(".lock")) run_locks.insert(name);
  ASSERT_EQ(run_locks.size(), 1u) << testing::PrintToString(run_locks);
  EXPECT_TRUE(run_locks.begin()->starts_with("orders_daily-")) << *run_locks.begin();
  std::set<std::string> receipt_names;
  for (const std::string& file : names_in(ws / "runs" / "receipts"))
    receipt_names.insert(json::parse(read_text(ws / "runs" / "receipts" / file)).value("pipelineName", ""));
  EXPECT_EQ(receipt_names, (std::set<std::string>{"orders_daily"}));
}

}  // namespace
}  // namespace sorbel::e2e
