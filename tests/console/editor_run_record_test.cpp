// The receipt an editor run starts with: its id, the path it names, its components and pool.
#include <gtest/gtest.h>

#include <regex>

#include "console/editor/run_record.h"
#include "engine/doc/doc_reader.h"
#include "engine/orchestration/resource_pools.h"
#include "tests/console/console_workspace_support.h"

namespace sorbel {
namespace {

using testing_support::ConsoleWorkspace;

// One built-in CSV source and no edges. If the text fails to parse, the EXPECT records the error
// and an empty document is returned, so the caller never dereferences a failed result.
PipelineDoc editor_record_doc() {
  auto doc = parse_pipeline_doc(R"({"nodes": [
    {"id": "a", "position": {"x": 0, "y": 0},
     "data": {"label": "A", "componentId": "src.csv", "properties": {"path": "in.csv"}}}
  ], "edges": []})");
  EXPECT_TRUE(doc) << doc.error();
  return doc ? *doc : PipelineDoc{};
}

TEST(ConsoleEditorRunRecord, NamesTheRunAndItsFileSafely) {
  ConsoleWorkspace ws;
  const PipelineDoc doc = editor_record_doc();
  struct Case {
    std::string name;
    std::optional<std::string> id;
    std::string trigger;
    std::string id_prefix;
    std::string file;  // under <workspace>/pipelines
  };
  // The id names the file when it is a plain name, otherwise the pipeline name does, otherwise
  // "web". So "../escape" gives way to orders.json, while ".." with "a:b" has no usable name left
  // and ends at web.json. The run id is built from the name even when an id is given, with unfit
  // characters turned into dashes: ".." becomes "--", which between its two separators makes the
  // four dashes of "run-web----".
  const std::vector<Case> cases = {
      {"My Pipeline", std::nullopt, "web", "run-web-My-Pipeline-", "My Pipeline.json"},
      {"sales/daily", std::nullopt, "web", "run-web-sales-daily-", "web.json"},
      {"sales/daily", "daily", "web-partial", "run-web-partial-sales-daily-", "daily.json"},
      {"orders", "../escape", "web", "run-web-orders-", "orders.json"},
      {"..", "a:b", "web", "run-web----", "web.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunReceipt receipt = begin_editor_run_record(ws.root(), doc, c.name, c.id, c.trigger, nullptr);
    EXPECT_TRUE(receipt.runId.starts_with(c.id_prefix)) << receipt.runId;
    // The whole remainder has to match, so a piece of the name left behind the prefix fails here
    // too.
    EXPECT_TRUE(std::regex_match(receipt.runId.substr(c.id_prefix.size()), std::regex("[0-9]+(-[0-9]+)?")))
        << receipt.runId;
    // The name is kept as given, slash included; only the run id and the path are made fit for
    // file names.
    EXPECT_EQ(receipt.pipelineName, c.name);
    EXPECT_EQ(receipt.pipelinePath, (ws.root() / "pipelines" / c.file).string());
    EXPECT_EQ(receipt.trigger, c.trigger);
    EXPECT_EQ(receipt.state, "running");
    EXPECT_FALSE(receipt.pipelineHash.empty());
    EXPECT_FALSE(receipt.resourcePool);
    EXPECT_FALSE(receipt.queueMs);

    // What was written is what the caller holds.
    auto stored = load_run_receipt(ws.root(), receipt.runId);
    // The outer check is for a failed load, the inner one for a receipt that does not exist.
    ASSERT_TRUE(stored && *stored) << (stored ? "missing" : stored.error());
    EXPECT_EQ((*stored)->pipelinePath, receipt.pipelinePath);
    EXPECT_EQ((*stored)->components.size(), receipt.components.size());
  }
}

TEST(ConsoleEditorRunRecord, CarriesThePoolSlot) {
  ConsoleWorkspace ws;
  const PipelineDoc doc = editor_record_doc();
  // Filled by hand, so no pool is taken and nothing has to be released.
  PoolSlot slot;
  slot.pool_name = "etl";
  slot.queue_ms = 250;
  const RunReceipt receipt = begin_editor_run_record(ws.root(), doc, "p", std::string("p"), "web", &slot);
  EXPECT_EQ(receipt.resourcePool, "etl");
  EXPECT_EQ(receipt.queueMs, 250u);
  // Only extension components are recorded as used; a built-in source is not.
  EXPECT_TRUE(receipt.components.empty());
  auto stored = load_run_receipt(ws.root(), receipt.runId);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->resourcePool, "etl");
  EXPECT_EQ((*stored)->queueMs, 250u);
}

}  // namespace
}  // namespace sorbel
