// Finding what a run left: its history record through its receipt, and the pipeline run logs
// of a log folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/records/receipt_history.h"
#include "engine/records/run_log_search.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

RunRecord lookup_record(std::string run_id, std::string at) {
  RunRecord r = record_at(std::move(at));
  r.run_id = std::move(run_id);
  return r;
}

void write_file_in_place(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

void write_history(const fs::path& ws, const std::string& name, const std::vector<RunRecord>& h) {
  write_file_in_place(run_history_path(ws, name), run_history_text(h));
}

RunReceipt lookup_receipt(std::string run_id, std::string path, std::string name) {
  RunReceipt r;
  r.runId = std::move(run_id);
  r.pipelinePath = std::move(path);
  r.pipelineName = std::move(name);
  return r;
}

TEST(FindRunRecordForReceipt, SearchesThePathStemThenTheNameAndNeverLeavesTheHistories) {
  ScratchDir dir;
  const fs::path ws = dir.path();
  RunRecord no_id = record_at("t0");
  write_history(ws, "orders", {no_id, lookup_record("r1", "t1"), lookup_record("r1", "t2")});
  write_history(ws, "Orders", {lookup_record("r1", "named"), lookup_record("r2", "named")});

  // The stem's history holds the run: its first record wins and the name's is not consulted.
  auto found = find_run_record_for_receipt(ws, lookup_receipt("r1", "pipelines/orders.json", "Orders"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at, "t1");
  // Not in the stem's history: the name's.
  found = find_run_record_for_receipt(ws, lookup_receipt("r2", "pipelines/orders.json", "Orders"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at, "named");
  // In neither, or a history missing: none; a record without a run id never matches.
  EXPECT_FALSE(find_run_record_for_receipt(ws, lookup_receipt("r9", "orders.json", "Orders")));
  EXPECT_FALSE(find_run_record_for_receipt(ws, lookup_receipt("r1", "", "nothing")));

  // A receipt whose name points outside the histories folder is not followed there.
  write_history(ws / "elsewhere", "x", {lookup_record("r1", "outside")});
  EXPECT_FALSE(find_run_record_for_receipt(ws, lookup_receipt("r1", "", "../elsewhere/runs/x")));
  EXPECT_FALSE(find_run_record_for_receipt(ws, lookup_receipt("r1", "a/..", "..")));
}

TEST(RuntimeLogPaths, YieldsOnlyEntriesThatHoldARunLog) {
  ScratchDir dir;
  const fs::path logs = dir.path() / "logs";
  write_file_in_place(logs / "sorbel_metrics.prom", "x\n");
  write_file_in_place(logs / "orders" / "runtime.log", "{}\n");
  fs::create_directories(logs / "empty");
  RuntimeLogPaths paths = runtime_log_paths(fs::directory_iterator(logs));
  std::vector<fs::path> seen;
  while (auto p = paths.next()) seen.push_back(*p);
  EXPECT_EQ(seen, std::vector<fs::path>{logs / "orders" / "runtime.log"});
  EXPECT_FALSE(paths.next());  // finished stays finished

  RuntimeLogPaths none = runtime_log_paths(fs::directory_iterator());
  EXPECT_FALSE(none.next());
}

}  // namespace
}  // namespace sorbel
