#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/maintenance/interrupted_runs.h"
#include "engine/records/receipt_index.h"
#include "engine/records/run_receipts.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

constexpr std::string_view kMinimal =
    R"("runId":"r1","at":"2026-01-01T00:00:00+00:00","status":"ok","pipelineName":"p",)"
    R"("pipelinePath":"p.json","pipelineHash":"h","engineVersion":"0.0.1")";

std::string receipt_text(std::string_view extra) {
  return fmt::format("{{{}{}}}", kMinimal, extra);
}

struct ReceiptReadCase {
  std::string_view name;
  std::string text;
  std::string error;  // empty: reads
};

class ReceiptReading : public testing::TestWithParam<ReceiptReadCase> {};

TEST_P(ReceiptReading, FollowsTheReaderRules) {
  auto r = parse_run_receipt(GetParam().text);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(GetParam().error), std::string::npos) << r.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptReading,
    testing::Values(
        ReceiptReadCase{"minimal", receipt_text(R"(,"nodes":{})"), ""},
        ReceiptReadCase{"no_nodes", receipt_text(""), "missing field `nodes`"},
        ReceiptReadCase{"first_missing_in_field_order",
                 R"({"nodes":{},"status":"ok","pipelineName":"p"})", "missing field `runId`"},
        ReceiptReadCase{"repeated_member", receipt_text(R"(,"nodes":{},"status":"x")"),
                 "duplicate field `status`"},
        ReceiptReadCase{"repeated_entry_member",
                 receipt_text(R"(,"nodes":{"n":{"status":"ok","status":"ok"}})"),
                 "duplicate field `status`"},
        ReceiptReadCase{"repeated_node_id_is_fine",
                 receipt_text(R"(,"nodes":{"n":{"status":"ok"},"n":{"status":"error"}})"), ""},
        ReceiptReadCase{"unknown_nested_member",
                 receipt_text(R"(,"nodes":{},"extra":{"status":1,"status":2})"), ""},
        ReceiptReadCase{"null_nodes", receipt_text(R"(,"nodes":null)"), "invalid type: null"},
        ReceiptReadCase{"null_parameters", receipt_text(R"(,"nodes":{},"parameters":null)"),
                 "invalid type: null"},
        ReceiptReadCase{"null_optionals",
                 receipt_text(R"(,"nodes":{},"pid":null,"queueMs":null,"releaseId":null)"), ""},
        ReceiptReadCase{"pid_beyond_u32", receipt_text(R"(,"nodes":{},"pid":4294967296)"), "u32"},
        ReceiptReadCase{"output_kind_case",
                 receipt_text(R"(,"nodes":{},"outputs":{"n":{"nodeId":"n","kind":"Relation",)"
                              R"("uri":"u","sha256":"s","bytes":1}})"),
                 "unknown variant `Relation`, expected `relation` or `artifact`"},
        ReceiptReadCase{"output_kind_as_object",
                 receipt_text(R"(,"nodes":{},"outputs":{"n":{"nodeId":"n","kind":{"relation":null},)"
                              R"("uri":"u","sha256":"s","bytes":1}})"),
                 ""},
        ReceiptReadCase{"node_as_array", receipt_text(R"(,"nodes":{"n":["ok"]})"), ""},
        ReceiptReadCase{"node_as_empty_array", receipt_text(R"(,"nodes":{"n":[]})"),
                 "struct ReceiptNode with 6 elements"},
        ReceiptReadCase{"artifact_as_array", receipt_text(R"(,"nodes":{},"artifacts":[["n","u"]])"),
                 "struct ProducedArtifact"},
        ReceiptReadCase{"artifact_without_uri", receipt_text(R"(,"nodes":{},"artifacts":[{"nodeId":"n"}])"),
                 "missing field `uri`"},
        ReceiptReadCase{"missing_false_null_refused",
                 receipt_text(R"(,"nodes":{},"components":[{"id":"ext.a","version":"",)"
                              R"("manifestHash":"","missing":null}])"),
                 "invalid type: null"},
        ReceiptReadCase{"trailing_text", receipt_text(R"(,"nodes":{})") + " x", "trailing"},
        ReceiptReadCase{"short_array", R"(["r1"])", "struct RunReceipt with 24 elements"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ReceiptReadingDefaults, TriggerAndStateAndEntryNulls) {
  auto r = parse_run_receipt(receipt_text(
      R"(,"nodes":{"b":{"status":"ok","rows":null},"a":{"status":"error","kind":"view","x":[1]}},)"
      R"("components":[{"id":"ext.a","version":"1","manifestHash":"m","missing":false}])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->trigger, "unknown");
  EXPECT_EQ(r->state, "finished");
  // Written back: nodes in key order, the unknown member, the null and the false flag gone.
  Json back = run_receipt_to_json(*r);
  EXPECT_EQ(back["nodes"].dump(), R"({"a":{"status":"error","kind":"view"},"b":{"status":"ok"}})");
  EXPECT_EQ(back["components"].dump(), R"([{"id":"ext.a","version":"1","manifestHash":"m"}])");
}

class ReceiptFiles : public Workspace {
 protected:
  RunReceipt finished(std::string id) {
    RunReceipt r;
    r.runId = std::move(id);
    r.trigger = "manual";
    r.state = "finished";
    r.at = "2026-01-01T00:00:00+00:00";
    r.status = "ok";
    r.pipelineName = "p";
    r.pipelinePath = "p.json";
    r.pipelineHash = "h";
    return r;
  }
  void age(const std::string& id, int hours) {
    fs::last_write_time(receipt_path(ws(), id),
                        fs::file_time_type::clock::now() - std::chrono::hours(hours));
  }
};

TEST_F(ReceiptFiles, ExactTextAndLoadBack) {
  RunReceipt r = finished("run-manual-p-1");
  r.nodes["n"] = ReceiptNode{"ok", "sink", std::nullopt, 3, 12};
  ASSERT_TRUE(write_run_receipt(ws(), r));
  EXPECT_EQ(read_file(receipt_path(ws(), "run-manual-p-1")), R"({
  "runId": "run-manual-p-1",
  "trigger": "manual",
  "state": "finished",
  "at": "2026-01-01T00:00:00+00:00",
  "status": "ok",
  "pipelineName": "p",
  "pipelinePath": "p.json",
  "pipelineHash": "h",
  "engineVersion": "0.0.1",
  "nodes": {
    "n": {
      "status": "ok",
      "kind": "sink",
      "rows": 3,
      "durationMs": 12
    }
  }
})");
  auto loaded = load_run_receipt(ws(), "run-manual-p-1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->nodes, r.nodes);
  auto missing = load_run_receipt(ws(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  write_file(receipt_path(ws(), "bad"), "{");
  EXPECT_FALSE(load_run_receipt(ws(), "bad"));
}

TEST_F(ReceiptFiles, RunIdsBecomeSafeFileNames) {
  EXPECT_EQ(receipt_path(ws(), "../x/y"), receipts_dir(ws()) / "_x_y.json");
  EXPECT_EQ(receipt_path(ws(), "..."), receipts_dir(ws()) / "pipeline.json");
}

TEST_F(ReceiptFiles, PrunesAt201SparingRunningReferencedAndForeignFiles) {
  fs::create_directories(ws() / ".sorbel");
  // One run named by an event, one by a delivery; a malformed log line names nobody.
  write_file(ws() / ".sorbel" / "materializations.ndjson",
             R"({"eventId":"mat-0","pipelineId":"p","runId":"r-000","trigger":"manual",)"
             R"("committedAt":"2026-01-01T00:00:00+00:00","assets":["a"]})" "\n"
             R"({"runId":"r-003"})" "\n");
  write_file(ws() / ".sorbel" / "deliveries.json",
             R"({"dlv-1":{"deliveryId":"dlv-1","runId":"r-001"}})");
  RunReceipt running = finished("running-old");
  running.state = "running";
  ASSERT_TRUE(write_run_receipt(ws(), running));
  age("running-old", 9000);
  write_file(receipts_dir(ws()) / "foreign.json", "not a receipt");
  write_file(receipts_dir(ws()) / "upper.JSON", "{}");
  for (int i = 0; i < 202; ++i) {
    std::string id = fmt::format("r-{:03}", i);
    ASSERT_TRUE(write_run_receipt(ws(), finished(id)));
    age(id, 1000 - i);
  }
  // 202 finished, 2 spared: 200 prunable, nothing gone.
  EXPECT_TRUE(fs::exists(receipt_path(ws(), "r-002")));
  RunReceipt queued = finished("q-new");
  queued.state = "queued";
  ASSERT_TRUE(write_run_receipt(ws(), queued));
  // 201 prunable (a queued receipt counts): exactly the oldest prunable one goes.
  EXPECT_FALSE(fs::exists(receipt_path(ws(), "r-002")));
  for (std::string keep : {"r-000", "r-001", "r-003", "running-old", "foreign", "q-new"})
    EXPECT_TRUE(fs::exists(receipt_path(ws(), keep))) << keep;
  EXPECT_TRUE(fs::exists(receipts_dir(ws()) / "upper.JSON"));
  // Age is the modification time, not `at`. A time set on a file without rewriting it is seen
  // by the folder scan, which pruning falls back to without the index of settled receipts.
  age("r-150", 5000);
  fs::remove(receipt_index_path(ws()));
  ASSERT_TRUE(write_run_receipt(ws(), finished("another")));
  EXPECT_FALSE(fs::exists(receipt_path(ws(), "r-150")));
  EXPECT_TRUE(fs::exists(receipt_path(ws(), "r-004")));
}

TEST_F(ReceiptFiles, ARunningReceiptLosesPidWhenFinished) {
  RunReceipt r = start_run_record(ws(), "run-x", "retry", "p", "p.json", "h", "run-w");
  auto text = read_file(receipt_path(ws(), "run-x"));
  EXPECT_NE(text.find(R"("parentRunId": "run-w")"), std::string::npos);
  EXPECT_NE(text.find(R"("pid": )"), std::string::npos);
  finish_run_record(ws(), r, "ok", {});
  auto loaded = load_run_receipt(ws(), "run-x");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->pid);
  EXPECT_EQ((*loaded)->state, "finished");
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

using namespace run_records_support;

// A receipt of the given state (its status the same word), modified `age_hours` ago.
void write_aged_receipt(const fs::path& ws, const std::string& id, const std::string& state,
                        int age_hours) {
  RunReceipt r;
  r.runId = id;
  r.state = state;
  r.status = state;
  ASSERT_TRUE(write_run_receipt(ws, r));
  fs::last_write_time(receipt_path(ws, id),
                      fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
}

// Pruning remembers what it read of each receipt; a receipt that was running at one prune and
// has finished by the next must be judged afresh.
TEST(ReceiptPruning, AReceiptFinishedSinceTheLastPruneIsPrunable) {
  ScratchDir dir;
  const fs::path ws = dir.path();
  auto write = [&](const std::string& id, const std::string& state, int age_hours) {
    write_aged_receipt(ws, id, state, age_hours);
  };
  write("long", "running", 5000);
  for (int i = 0; i < 199; ++i) write(fmt::format("r-{:03}", i), "finished", 1000 - i);
  write("one-more", "finished", 1);  // 200 prunable and the running one: nothing goes
  EXPECT_TRUE(fs::exists(receipt_path(ws, "long")));
  // Another process finishes the old run; the file keeps its exact modification time, as a
  // rewrite within the file system's clock tick would.
  const auto modified = fs::last_write_time(receipt_path(ws, "long"));
  RunReceipt finished;
  finished.runId = "long";
  finished.state = finished.status = "finished";
  write_file(receipt_path(ws, "long"), run_receipt_to_json(finished).dump(2));
  fs::last_write_time(receipt_path(ws, "long"), modified);
  write("one-more", "finished", 1);
  EXPECT_FALSE(fs::exists(receipt_path(ws, "long")));
  EXPECT_TRUE(fs::exists(receipt_path(ws, "r-000")));
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

using namespace run_records_support;

TEST(RecordFileCaps, AnOversizedReceiptIsUnreadableNotLoaded) {
  ScratchDir dir;
  fs::create_directories(receipts_dir(dir.path()));
  write_file(receipt_path(dir.path(), "big"),
             "{\"pad\":\"" + std::string(kMaxReceiptFileBytes, 'x') + "\"}");
  auto loaded = load_run_receipt(dir.path(), "big");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), fmt::format("file is larger than {} bytes", kMaxReceiptFileBytes));
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

using namespace run_records_support;

// Pruning and the sweep skip receipts a saved index knows as settled. The index must never make
// a receipt that is running now look settled, and a damaged index must only cost readings.
class ReceiptIndexing : public testing::TestWithParam<std::string_view> {};

TEST_P(ReceiptIndexing, ARunningReceiptIsNeverTakenForASettledOne) {
  ScratchDir dir;
  const fs::path ws = dir.path();
  auto write = [&](const std::string& id, const std::string& state, int age_hours) {
    write_aged_receipt(ws, id, state, age_hours);
  };
  // "stopped" and "running" have one length: the rewrite below keeps the size.
  write("oldest", "stopped", 5000);
  for (int i = 0; i < 199; ++i) write(fmt::format("r-{:03}", i), "finished", 1000 - i);
  // 200 receipts: nothing to prune. The sweep reads them all and saves what it learnt.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(reconcile_interrupted_runs(ws).runs.empty());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(receipt_index_path(ws)));
  if (!GetParam().empty()) write_file(receipt_index_path(ws), std::string(GetParam()));
  // Another process starts a run of that id again: same name, size and modification time,
  // new file.
  const auto modified = fs::last_write_time(receipt_path(ws, "oldest"));
  const auto size = fs::file_size(receipt_path(ws, "oldest"));
  write("oldest", "running", 0);
  fs::last_write_time(receipt_path(ws, "oldest"), modified);
  ASSERT_EQ(fs::file_size(receipt_path(ws, "oldest")), size);
  // 201 files, 200 of them prunable: nothing goes (taken as settled, "oldest" would).
  write("last", "finished", 1);
  EXPECT_TRUE(fs::exists(receipt_path(ws, "oldest")));
  EXPECT_TRUE(fs::exists(receipt_path(ws, "r-000")));
  // The sweep reads it as running, not as settled.
  testing::internal::CaptureStderr();
  auto swept = reconcile_interrupted_runs(ws);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(swept.runs, std::vector<std::string>{"oldest"});
}

std::string index_case_name(const testing::TestParamInfo<std::string_view>& info) {
  static constexpr const char* kNames[] = {"Saved", "WrongHeader", "Garbled", "ForeignPath"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Index, ReceiptIndexing,
    testing::Values(std::string_view(""),  // as the prunes left it
                    "not an index\n1 2 3 4 oldest.json\n",
                    "sorbel receipt index 1\nx y z w oldest.json\n1 2",
                    "sorbel receipt index 1\n99 0 0 4 ../oldest.json\n"),
    index_case_name);

}  // namespace
}  // namespace sorbel
