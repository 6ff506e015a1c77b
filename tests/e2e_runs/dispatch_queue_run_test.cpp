#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class DispatchQueueRun : public WorkspaceTest {};

// A ctl.foreach in queue mode writes one work record per upstream row and runs nothing.
TEST_F(DispatchQueueRun, ForeachInQueueModeWritesTheBatch) {
  fs::create_directories(ws() / "pipelines");
  write_file(ws() / "pipelines" / "child.json",
             copy_pipeline((ws() / "in.csv").string(), (ws() / "out" / "${name}.csv").string()));
  std::string text = R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":")" + (ws() / "in.csv").string() + R"("}}},
    {"id":"fan","position":{"x":1,"y":0},"data":{"label":"Fan out","componentId":"ctl.foreach",
     "properties":{"pipelineRef":"child","dispatch":"queue","itemKey":"name"}}}],
    "edges":[{"id":"e1","source":"src","target":"fan"}]})";
  auto doc = parse_pipeline_doc(text);
  ASSERT_TRUE(doc) << doc.error();
  RunResult r = run_engine_pipeline(handle(), *doc, std::string("dispatch"));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  ASSERT_TRUE(fs::is_directory(ws() / "batches"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(ws() / "batches")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("fan-"));
  std::istringstream lines(read_file(files[0]));
  std::vector<std::string> items;
  for (std::string line; std::getline(lines, line);) {
    Json rec = Json::parse(line);
    EXPECT_EQ(rec["child"], "child");
    EXPECT_EQ(rec["index"], items.size());
    items.push_back(rec.value("item", ""));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(fs::exists(ws() / "out"));  // nothing of the child ran
}

}  // namespace
}  // namespace sorbel
