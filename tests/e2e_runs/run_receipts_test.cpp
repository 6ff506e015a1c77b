/*
 * Checks the JSON receipts kept for runs, one file per run id under runs/receipts. A receipt is
 * written as running when a run starts and rewritten as finished when it ends, while a locked set
 * of active ids follows the same two steps. The first tests drive the receipt functions directly;
 * the last ones go through run_pipeline_managed and read back what it recorded. Pruning is part of
 * writing a receipt, so the order of writes and file times matters in that test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <thread>

#include "engine/doc/doc_reader.h"
#include "engine/incremental/managed_run.h"
#include "engine/records/run_receipts.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

// Parses a snapshot: after a receipt is rewritten it has to be read again. Malformed text throws,
// which fails the test.
Json read_json(const fs::path& p) { return Json::parse(read_file(p)); }

// These tests run no pipeline, yet the inherited SetUp still skips them when the duckdb program is
// absent.
class Receipts : public WorkspaceTest {};

TEST_F(Receipts, RunningThenFinished) {
  fs::create_directories(ws() / ".sorbel" / "environments" / "default");
  // A release id is the 64 hexadecimal digits of the release's hash; the file's blanks go.
  const std::string release = std::string(60, 'a') + "0007";
  write_file(ws() / ".sorbel" / "environments" / "default" / "active", "  " + release + "\n");
  RunReceipt r = start_run_record(ws(), "run-a-p-1", "partition", "p", "p.json", "hash", std::nullopt);
  fs::path file = receipt_path(ws(), "run-a-p-1");
  Json running = read_json(file);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["pid"], ::getpid());
  EXPECT_EQ(running["releaseId"], release);
  EXPECT_EQ(running["nodes"], Json::object());
  EXPECT_FALSE(running.contains("parameters"));
  EXPECT_FALSE(running.contains("parentRunId"));
  {
    // The inner block ends the life of this lock before finish_run_record, which has to take the
    // id out of the same set.
    auto active = lock_active_runs();
    EXPECT_TRUE(active.ids.contains("run-a-p-1"));
  }
  std::vector<std::string> keys;
  for (const auto& [k, _] : running.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names, so adding, renaming or
  // moving a field of a running receipt fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "trigger", "state", "pid", "at", "status",
                                            "pipelineName", "pipelinePath", "pipelineHash",
                                            "engineVersion", "releaseId", "nodes"}));
  EXPECT_TRUE(running["at"].get<std::string>().ends_with("+00:00"));

  // ReceiptNode is filled by position: status, kind, cache key, rows, duration. The differing
  // numbers 3 and 4 would expose a swap of the last two.
  finish_run_record(ws(), r, "cancelled", {{"n", ReceiptNode{"error", "view", "k", 3, 4}}});
  Json finished = read_json(file);
  EXPECT_EQ(finished["state"], "finished");
  EXPECT_EQ(finished["status"], "cancelled");
  EXPECT_FALSE(finished.contains("pid"));
  EXPECT_EQ(finished["nodes"].dump(),
            R"({"n":{"status":"error","kind":"view","outputCacheKey":"k","rows":3,"durationMs":4}})");
  auto active = lock_active_runs();
  EXPECT_FALSE(active.ids.contains("run-a-p-1"));
}

TEST_F(Receipts, PrunesToTheNewest200EligibleOnly) {
  // A larger `age` means a newer file: 0 is dated 1000 hours back, 200 is 800 hours back and 999
  // is one hour back. The time is set after the write, so during its own write a receipt still
  // carries the current time.
  auto finished = [&](std::string id, int age) {
    RunReceipt r;
    r.runId = id;
    r.state = "finished";
    r.status = "ok";
    ASSERT_TRUE(write_run_receipt(ws(), r));
    fs::last_write_time(receipt_path(ws(), id),
                        fs::file_time_type::clock::now() - std::chrono::hours(1000 - age));
  };
  // At 5000 hours this is the oldest receipt of all, so only its running state can keep it from
  // being pruned.
  RunReceipt running;
  running.runId = "running-old";
  running.state = "running";
  ASSERT_TRUE(write_run_receipt(ws(), running));
  fs::last_write_time(receipt_path(ws(), "running-old"),
                      fs::file_time_type::clock::now() - std::chrono::hours(5000));
  write_file(ws() / "runs" / "receipts" / "foreign.json", "not a receipt");
  fs::create_directories(ws() / ".sorbel");
  // This line names r-000 as the run behind a materialization. It must exist before the loop:
  // otherwise r-000 would count as eligible, and the 201st write would already remove it.
  write_file(ws() / ".sorbel" / "materializations.ndjson",
             R"({"eventId":"mat-0000000000000000","pipelineId":"p","runId":"r-000",)"
             R"("trigger":"manual","committedAt":"2026-01-01T00:00:00+00:00","assets":["a"]})" "\n");
  for (int i = 0; i < 201; ++i) finished(fmt::format("r-{:03}", i), i);
  // 201 finished receipts, one referenced: 200 eligible, nothing pruned yet.
  EXPECT_TRUE(fs::exists(receipt_path(ws(), "r-001")));
  finished("r-new", 999);
  // 201 eligible: exactly the oldest eligible one goes.
  EXPECT_FALSE(fs::exists(receipt_path(ws(), "r-001")));
  EXPECT_TRUE(fs::exists(receipt_path(ws(), "r-000")));  // referenced
  EXPECT_TRUE(fs::exists(receipt_path(ws(), "r-002")));
  EXPECT_TRUE(fs::exists(receipt_path(ws(), "running-old")));
  EXPECT_TRUE(fs::exists(ws() / "runs" / "receipts" / "foreign.json"));
  std::size_t tmp = 0;
  for (const auto& e : fs::directory_iterator(ws() / "runs" / "receipts"))
    if (e.path().extension() == ".tmp") ++tmp;
  EXPECT_EQ(tmp, 0u);
}

TEST_F(Receipts, WriteFailureLeavesNoTemporaryFile) {
  RunReceipt r;
  r.runId = "x";
  fs::create_directories(ws() / "runs" / "receipts" / "x.json");  // a folder where the file goes
  // The file inside keeps the folder from being empty, so it cannot simply be removed to make room
  // for the receipt.
  write_file(ws() / "runs" / "receipts" / "x.json" / "keep", "");
  auto w = write_run_receipt(ws(), r);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("x.json"), std::string::npos);
  for (const auto& e : fs::directory_iterator(ws() / "runs" / "receipts"))
    EXPECT_NE(e.path().extension(), ".tmp");
}

TEST_F(Receipts, ComponentUsesAndRoundTrip) {
  Json doc = Json::parse(R"({"nodes":[{"data":{"componentId":"ext.b"}},{"data":{"componentId":"ext.b"}},
                                     {"data":{"componentId":"src.csv"}}]})");
  auto uses = collect_component_uses(ws(), doc);
  ASSERT_EQ(uses.size(), 1u);
  // Two nodes using ext.b give one entry, and src.csv gives none. The workspace has no ext.b,
  // hence the empty version and hash and the final true, which is written as "missing".
  EXPECT_EQ(uses[0], (Used{"ext.b", "", "", std::nullopt, true}));
  // The run's document read straight from its nodes gives the same.
  std::vector<PipelineNode> nodes(3);
  nodes[0].data.componentId = "ext.b";
  nodes[1].data.componentId = "ext.b";
  nodes[2].data.componentId = "src.csv";
  EXPECT_EQ(collect_component_uses(ws(), nodes), uses);
  RunReceipt r;
  r.runId = "x";
  r.components = uses;
  r.parameters = {{"p", "1"}};
  r.parameterSources = {Effective{"p", "1", "partition", {}}};
  r.queueMs = 5;
  auto back = run_receipt_from_json(run_receipt_to_json(r));
  ASSERT_TRUE(back) << back.error().display();
  // Comparing the dumped text covers every field written to JSON, including key order; a field
  // that the writer itself leaves out would go unnoticed.
  EXPECT_EQ(run_receipt_to_json(*back).dump(), run_receipt_to_json(r).dump());
  EXPECT_EQ(run_receipt_to_json(r)["components"].dump(),
            R"([{"id":"ext.b","version":"","manifestHash":"","missing":true}])");
}

TEST(RunIds, FormAndUniqueness) {
  std::string id = new_run_id("My pipe.é_1", "chunk");
  // The space, the dot and the é each become one dash, while the underscore stays. The two bytes
  // of é give a single dash, so replacement goes by character, not by byte.
  EXPECT_TRUE(id.starts_with("run-chunk-My-pipe--_1-")) << id;
  std::vector<std::string> ids(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread fills its own hundred slots, thread 3 for example 300 to 399, and the vector
      // never grows, so the writes need no lock. `t` is captured by value because the loop goes on
      // changing it.
      for (int i = 0; i < 100; ++i) ids[t * 100 + i] = new_run_id("same", "partition");
    });
  for (auto& th : threads) th.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
}

class ManagedRun : public WorkspaceTest {};

TEST_F(ManagedRun, RecordsAFinishedReceiptAndReportsRows) {
  auto doc = parse_pipeline_doc(copy_pipeline((ws() / "in.csv").string(),
                                              (ws() / "out" / "${day}.csv").string()));
  ASSERT_TRUE(doc) << doc.error();
  // The parameter has to be declared in the document before the slice may set it; its value then
  // replaces ${day} in the sink path, giving out/2025-01-01.csv.
  doc->parameters["day"] = ParamSpec{};
  PartitionRun slice;
  slice.key = "2025-01-01";
  slice.params = {{"day", "2025-01-01"}};
  PoolTable pools = build_pool_table({{"default", 1}});
  // "bf-1" comes back as the receipt's parentRunId, and "partition" and "daily" become parts of
  // the run id.
  auto out = run_pipeline_managed(ws(), real_duckdb(), PrepareStep(), *doc, ws() / "p.json", "daily",
                                  "bf-1", slice, std::nullopt, &pools, "partition");
  ASSERT_TRUE(out.completed) << out.message;
  ASSERT_TRUE(out.run_id);
  EXPECT_TRUE(out.run_id->starts_with("run-partition-daily-"));
  EXPECT_TRUE(fs::exists(ws() / "out" / "2025-01-01.csv"));
  Json receipt = read_json(receipt_path(ws(), *out.run_id));
  EXPECT_EQ(receipt["state"], "finished");
  EXPECT_EQ(receipt["status"], "ok");
  EXPECT_EQ(receipt["parentRunId"], "bf-1");
  EXPECT_EQ(receipt["resourcePool"], "default");
  EXPECT_EQ(receipt["partitionKey"], "2025-01-01");
  EXPECT_EQ(receipt["parameters"]["day"], "2025-01-01");
  EXPECT_EQ(receipt["nodes"]["out"]["status"], "ok");
}

TEST_F(ManagedRun, UndeclaredParameterFailsBeforeAnyRecord) {
  auto doc = parse_pipeline_doc(copy_pipeline((ws() / "in.csv").string(), (ws() / "o.csv").string()));
  ASSERT_TRUE(doc);
  doc->parameters["known"] = ParamSpec{};
  PartitionRun slice;
  slice.params = {{"nope", "1"}};
  auto out = run_pipeline_managed(ws(), real_duckdb(), PrepareStep(), *doc, "p.json", "p", "bf",
                                  slice, std::nullopt, nullptr, "chunk");
  EXPECT_FALSE(out.completed);
  EXPECT_FALSE(out.run_id);
  EXPECT_FALSE(out.message.empty());
  // The parameter check comes before the start of the record, so a rejected slice leaves neither a
  // run id nor even the receipts folder.
  EXPECT_FALSE(fs::exists(ws() / "runs" / "receipts"));
}

TEST_F(ManagedRun, FailedRunKeepsItsIdAndMessage) {
  auto doc = parse_pipeline_doc(copy_pipeline((ws() / "missing.csv").string(), (ws() / "o.csv").string()));
  ASSERT_TRUE(doc);
  auto out = run_pipeline_managed(ws(), real_duckdb(), PrepareStep(), *doc, "p.json", "p", "bf",
                                  PartitionRun{}, std::nullopt, nullptr,
                                  "chunk");
  EXPECT_FALSE(out.completed);
  // Unlike a rejected parameter, a missing input is found only after the record has started.
  // `completed` is false in both cases; the presence of run_id tells them apart and leads to the
  // receipt with status "error".
  ASSERT_TRUE(out.run_id);
  EXPECT_NE(out.message.find("missing.csv"), std::string::npos) << out.message;
  EXPECT_EQ(read_json(receipt_path(ws(), *out.run_id))["status"], "error");
}

}  // namespace
}  // namespace sorbel
