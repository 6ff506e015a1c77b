// snk.nats through the real runner against a real nats-server: a view that only the sink reads is
// defined in the sink's own DuckDB call, not in a DuckDB of its own, and the run still reports
// it as before (its rows, its failures, its events).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/connectors/messaging/messaging_connectors.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_status.h"
#include "tests/connectors/messaging/brokers_nats_probe.h"
#include "tests/connectors/messaging/brokers_servers.h"
#include "tests/e2e/e2e_support.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/delayed_stop.h"

namespace sorbel::messaging_testing {
namespace {

namespace e2e = sorbel::e2e;
namespace fs = std::filesystem;
using brokers_testing::NatsProbe;
using brokers_testing::shared_nats;

// A DuckDB that keeps every script it is given (script.<pid> in `dir`) before running it.
fs::path script_keeping_duckdb(const fs::path& dir) {
  const fs::path program = dir / "keeping-duckdb";
  e2e::write_text(program, "#!/bin/sh\nscript='" + dir.string() + "/script.'$$\ncat > \"$script\"\nexec '" +
                               e2e::duckdb_bin().string() + "' \"$@\" < \"$script\"\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

std::vector<std::string> kept_scripts(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("script.")) out.push_back(e2e::read_text(entry.path()));
  return out;
}

// src.parquet -> xf.filter "f" (`predicate`) -> snk.nats "out", or without a predicate src.parquet
// -> snk.nats; with `also_csv`, the node before the sink feeds snk.csv "copy" writing there too.
std::string parquet_to_nats(const std::string& parquet, const std::string& predicate, const std::string& url,
                            const std::string& subject, const std::string& also_csv = "") {
  const bool filtered = !predicate.empty();
  const std::string source = fmt::format(
      R"({{"id":"src","type":"source","position":{{"x":0,"y":0}},"data":{{"label":"In","componentId":"src.parquet",
      "properties":{{"path":"{}"}}}}}},)",
      parquet);
  const std::string filter = filtered ? fmt::format(
      R"({{"id":"f","type":"transform","position":{{"x":1,"y":0}},"data":{{"label":"Keep","componentId":"xf.filter",
      "properties":{{"predicate":"{}"}}}}}},)",
      predicate) : "";
  std::string edges = filtered ? R"({"id":"e1","source":"src","target":"f"},{"id":"e2","source":"f","target":"out"})"
                               : R"({"id":"e1","source":"src","target":"out"})";
  std::string copy;
  if (!also_csv.empty()) {
    copy = fmt::format(R"(,{{"id":"copy","type":"sink","position":{{"x":2,"y":1}},"data":{{"label":"Copy",
      "componentId":"snk.csv","properties":{{"path":"{}"}}}}}})",
                       also_csv);
    edges += fmt::format(R"(,{{"id":"e3","source":"{}","target":"copy"}})", filtered ? "f" : "src");
  }
  return fmt::format(R"({{"nodes":[{}{}
    {{"id":"out","type":"sink","position":{{"x":2,"y":0}},"data":{{"label":"Out","componentId":"snk.nats",
      "properties":{{"urls":"{}","subject":"{}"}}}}}}{}],
    "edges":[{}]}})",
                     source, filter, url, subject, copy, edges);
}

struct RunSeen {
  e2e::ProcResult proc;
  Json nodes;                                   // the receipt's nodes
  std::vector<std::string> events;              // "<node> <event> <status>" in the log's order
  std::vector<std::string> scripts;             // every script DuckDB was given
  std::map<std::string, std::string> errors;    // the error of each node that failed, from its event
};

RunSeen run_pipeline(const fs::path& ws, const std::string& name, const std::string& text) {
  const fs::path scripts = ws / ("scripts-" + name);
  fs::create_directories(scripts);
  e2e::write_text(ws / (name + ".json"), text);
  RunSeen seen;
  seen.proc = e2e::run_runner({"--pipeline", name + ".json"}, ws,
                              {{"SORBEL_WORKSPACE", ws.string()},
                               {"SORBEL_DUCKDB_BIN", script_keeping_duckdb(scripts).string()}});
  for (const auto& entry : fs::directory_iterator(ws / "runs" / "receipts")) {
    auto receipt = parse_json_text(e2e::read_text(entry.path()));
    if (receipt && receipt->value("pipelineName", "") == name) seen.nodes = (*receipt)["nodes"];
  }
  std::istringstream log(e2e::read_text(ws / "logs" / name / "runtime.log"));
  for (std::string line; std::getline(log, line);) {
    auto event = parse_json_text(line);
    if (!event || !event->contains("node_id")) continue;
    seen.events.push_back(fmt::format("{} {} {}", (*event)["node_id"].get<std::string>(),
                                      (*event)["event"].get<std::string>(), event->value("status", "")));
    if (event->contains("error") && (*event)["error"].is_string())
      seen.errors[(*event)["node_id"].get<std::string>()] = (*event)["error"].get<std::string>();
  }
  seen.scripts = kept_scripts(scripts);
  return seen;
}

// Each node's events: one start, then one finish.
void expect_one_start_then_one_finish(const RunSeen& seen, const std::string& node) {
  std::vector<std::string> mine;
  for (const auto& e : seen.events)
    if (e.starts_with(node + " ")) mine.push_back(e.substr(node.size() + 1));
  ASSERT_EQ(mine.size(), 2u) << node << ": " << testing::PrintToString(seen.events);
  EXPECT_EQ(mine[0], "stage_started ") << node;
  EXPECT_TRUE(mine[1].starts_with("stage_finished ")) << node << ": " << mine[1];
}

// Whether one script both defines `view` and reads it as the sink does: the view was defined in
// the sink's call.
bool defined_in_sink_call(const RunSeen& seen, const std::string& view) {
  return std::any_of(seen.scripts.begin(), seen.scripts.end(), [&](const std::string& s) {
    return s.find("CREATE OR REPLACE TEMP VIEW \"" + view + "\" AS") != std::string::npos &&
           s.find("SELECT * FROM \"" + view + "\"") != std::string::npos;
  });
}

std::string duckdb_prints(const std::string& sql, const fs::path& cwd) {
  e2e::ProcResult r = e2e::run_program(e2e::duckdb_bin(), {"-c", sql}, cwd);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(BrokersNatsRun, AViewOnlyTheSinkReadsIsDefinedInTheSinksCallWithItsExactCount) {
  std::string why;
  auto& server = shared_nats(&why);
  ASSERT_TRUE(why.empty()) << why;
  e2e::TempDir dir;
  const std::string parquet = (dir.path() / "rows.parquet").string();
  duckdb_prints(fmt::format("COPY (SELECT i AS id, 'n' || (i % 13) AS name FROM range(2500) t(i)) TO '{}'", parquet),
                dir.path());
  const std::uint64_t kept = std::stoull(duckdb_prints(
      fmt::format("COPY (SELECT count(*) FROM read_parquet('{}') WHERE id % 3 <> 1) TO '/dev/stdout' (HEADER false)",
                  parquet),
      dir.path()));

  // The filter read by the sink alone is folded; read by a second sink too, it is a relation of
  // its own. Either way the same rows reach the server and the run records DuckDB's counts.
  struct Case {
    const char* name;
    bool second_reader;
  };
  for (const Case& c : {Case{"alone", false}, Case{"shared", true}}) {
    SCOPED_TRACE(c.name);
    const std::string subject = std::string("fold.") + c.name;
    const std::string copy = (dir.path() / (std::string(c.name) + ".csv")).string();
    NatsProbe probe(server.url(), subject);
    ASSERT_TRUE(probe.ok());
    RunSeen seen = run_pipeline(dir.path(), c.name,
                                parquet_to_nats(parquet, "id % 3 <> 1", server.url(), subject,
                                                c.second_reader ? copy : ""));
    ASSERT_EQ(seen.proc.code, 0) << seen.proc.out << seen.proc.err;
    // A message of the test's own after the run ends what the run sent.
    probe.publish(subject, "end");
    const std::vector<std::string> got = probe.take(kept + 1);
    ASSERT_EQ(got.size(), kept + 1);
    EXPECT_EQ(got.back(), subject + " end");
    EXPECT_EQ(seen.nodes["src"]["rows"], 2500);
    EXPECT_EQ(seen.nodes["f"]["status"], "ok");
    EXPECT_EQ(seen.nodes["f"]["rows"], kept);
    EXPECT_EQ(seen.nodes["out"]["rows"], kept);
    // The summary and the history say the same.
    EXPECT_NE(seen.proc.out.find(fmt::format("f                    ok ({} rows)", kept)), std::string::npos) << seen.proc.out;
    auto history = parse_json_text(e2e::read_text(dir.path() / "runs" / (std::string(c.name) + ".json")));
    ASSERT_TRUE(history && history->is_array() && !history->empty());
    for (const auto& node : history->back()["nodes"])
      if (node["node"] == "f" || node["node"] == "out") { EXPECT_EQ(node["rows"], kept) << node.dump(); }
    for (const char* node : {"src", "f", "out"}) expect_one_start_then_one_finish(seen, node);
    EXPECT_EQ(defined_in_sink_call(seen, "f"), !c.second_reader);
    if (c.second_reader) {
      EXPECT_EQ(seen.nodes["copy"]["rows"], kept);
      EXPECT_EQ(e2e::lines_of(e2e::read_text(copy)).size(), kept + 1);
    }
  }
}

// A failure of the folded view's SQL is the view's, in the words its own DuckDB call gives (the
// statement that failed) or, for a row the view could not read, the words the sink's read gave
// without the sink's statement; the sink is not run and sends nothing, and each node's events
// come once, in order.
TEST(BrokersNatsRun, AFailureOfTheFoldedViewIsReportedOnTheView) {
  std::string why;
  auto& server = shared_nats(&why);
  ASSERT_TRUE(why.empty()) << why;
  e2e::TempDir dir;
  const std::string parquet = (dir.path() / "texts.parquet").string();
  duckdb_prints(fmt::format("COPY (SELECT i AS id, CASE WHEN i = 7 THEN 'x' ELSE i::VARCHAR END AS v "
                            "FROM range(10) t(i)) TO '{}'",
                            parquet),
                dir.path());
  const std::string missing = (dir.path() / "nowhere.parquet").string();
  struct Case {
    const char* name;
    std::string path;
    const char* predicate;
    const char* failing;  // the node the failure belongs to
    std::string error;
  };
  for (const Case& c : {
           Case{"missing", missing, "", "src",
                fmt::format("query: IO Error: No files found that match the pattern \"{}\"\n\nLINE 5: CREATE OR "
                            "REPLACE VIEW \"src\" AS SELECT * FROM read_parquet('{}",
                            missing, missing.substr(0, 36))},
           Case{"cast", parquet, "CAST(v AS INTEGER) >= 0", "f",
                "query: Conversion Error: Could not convert string 'x' to INT32 when casting from source column v"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string subject = std::string("fail.") + c.name;
    NatsProbe probe(server.url(), subject);
    ASSERT_TRUE(probe.ok());
    RunSeen seen = run_pipeline(dir.path(), c.name, parquet_to_nats(c.path, c.predicate, server.url(), subject));
    ASSERT_EQ(seen.proc.code, 1) << seen.proc.out << seen.proc.err;
    EXPECT_TRUE(defined_in_sink_call(seen, c.failing));
    EXPECT_EQ(seen.nodes[c.failing]["status"], "error") << seen.nodes.dump();
    EXPECT_TRUE(seen.errors[c.failing].starts_with(c.error)) << seen.errors[c.failing];
    EXPECT_EQ(seen.nodes["out"]["status"], "skipped") << seen.nodes.dump();
    EXPECT_FALSE(seen.errors.contains("out")) << seen.errors["out"];
    probe.publish(subject, "end");
    EXPECT_EQ(probe.take(1), std::vector<std::string>{subject + " end"});
    for (const char* node : {"src", "f", "out"}) {
      const bool started = std::any_of(seen.events.begin(), seen.events.end(),
                                       [&](const std::string& e) { return e.starts_with(std::string(node) + " "); });
      if (started) expect_one_start_then_one_finish(seen, node);
    }
  }
}

// A stop while the sink reads the folded view stops the view as well: each node ends "stopped",
// its finish after its start, and nothing is left running.
TEST(BrokersNatsRun, AStopWhileTheSinkReadsStopsTheFoldedView) {
  std::string why;
  auto& server = shared_nats(&why);
  ASSERT_TRUE(why.empty()) << why;
  register_messaging_connectors();
  e2e::TempDir dir;
  testing_support::EnvOverride workspace("SORBEL_WORKSPACE", dir.path().string());
  testing_support::EnvOverride logs("SORBEL_LOG_DIR", std::nullopt);
  const std::string parquet = (dir.path() / "rows.parquet").string();
  duckdb_prints(fmt::format("COPY (SELECT i AS id FROM range(10) t(i)) TO '{}'", parquet), dir.path());
  auto doc = parse_pipeline_doc(parquet_to_nats(parquet, "", server.url(), "stop.fold"));
  ASSERT_TRUE(doc) << doc.error();
  // The sink's call, which defines the view, works for 30 s unless it is stopped.
  EngineContext ctx = new_run_handle(e2e::slow_writing_duckdb(dir.path(), "TEMP VIEW"));
  ctx.capture_previews = false;  // as the runner runs; previews read the view in a call of their own
  std::vector<std::string> events;
  RunResult r;
  {
    testing_util::DelayedStop stop(*ctx.cancel, dir.path() / "duckdb.pid");
    r = run_engine_pipeline_with_events(ctx, *doc, std::nullopt, std::string("stopped"), [&](RunLogEvent e) {
      if (auto* started = std::get_if<StageStarted>(&e)) events.push_back(started->node_id + " started");
      if (auto* finished = std::get_if<StageFinished>(&e))
        events.push_back(finished->node_id + " " + std::string(status_name(finished->status)));
    });
  }
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(r.nodes["src"].status, NodeStatus::Stopped);
  EXPECT_EQ(r.nodes["out"].status, NodeStatus::Stopped);
  EXPECT_EQ(events, (std::vector<std::string>{"src started", "out started", "src stopped", "out stopped"}));
  EXPECT_TRUE(testing_util::process_reaped(testing_util::stand_in_pid(dir.path() / "duckdb.pid")));
}

}  // namespace
}  // namespace sorbel::messaging_testing
