// A chunk ledger over a real DuckDB database file: planned and run through the engine, each
// chunk committed as a Parquet part; a deleted part is redone by `sorbel-runner backfill retry`
// and a second extract takes the committed parts over.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/incremental/backfill_store.h"
#include "engine/incremental/chunk_exec.h"
#include "engine/incremental/chunk_plan.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

TEST(ChunkLedger, PartsCommittedAndADeletedPartRedone) {
  TempDir dir;
  const fs::path ws = dir.path();
  auto made = run_program(duckdb_bin(), {(ws / "src.duckdb").string(), "-c",
                                         "CREATE TABLE t AS SELECT range AS id FROM range(10)"}, ws);
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string pipeline = R"({"nodes": [{"id": "n", "type": "source", "position": {"x": 0, "y": 0},
    "data": {"label": "T", "componentId": "src.duckdb", "properties": {"database": ")" +
                               (ws / "src.duckdb").string() + R"(",
      "sql": "SELECT * FROM sorbel_src.main.t",
      "chunking": {"type": "range", "column": "id", "chunkSize": 4, "concurrency": 2}}}}], "edges": []})";
  write_text(ws / "p.json", pipeline);
  const std::string path = (ws / "p.json").string();

  auto plan = read_chunk_plan(Json::parse(pipeline), "n");
  ASSERT_TRUE(plan) << plan.error();
  auto set = chunk_predicates(plan->strategy, RangeBounds{0, 9}, 0, plan->concurrency, false,
                              chunk_dialect(plan->componentId));
  ASSERT_TRUE(set) << set.error();
  Backfill ledger = build_chunk_ledger(*set, ws, path, "n");
  EXPECT_EQ(ledger.maxConcurrent, 2u);
  auto ran = run_backfill_by_kind(ws, duckdb_bin(), ledger, false, PrepareStep{}, nullptr);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->partitions.size(), 3u);
  for (const auto& s : ran->partitions) {
    ASSERT_EQ(s.state, PartitionState::Succeeded) << s.key << " " << s.error.value_or("");
    ASSERT_TRUE(s.artifact);
    EXPECT_TRUE(fs::exists(s.artifact->uri));
  }
  EXPECT_EQ(ran->partitions[2].artifact->rows, 2u);
  auto read = chunk_union_read(ran->partitions);
  ASSERT_TRUE(read);
  auto count = run_program(duckdb_bin(), {"-c", "SELECT count(*) AS n, sum(id) AS s FROM (" + *read + ")"}, ws);
  EXPECT_EQ(count.out, "n\ts\n10\t45\n") << count.err;

  // A deleted part: retry notices, runs that chunk again (and only it), and commits it again.
  const std::string gone = ran->partitions[1].artifact->uri;
  fs::remove(gone);
  auto retried = run_runner({"backfill", "retry", ledger.id}, ws);
  EXPECT_EQ(retried.code, 0) << retried.out << retried.err;
  EXPECT_TRUE(retried.out.starts_with("1 part(s) no longer match what was committed: 4..7\n"
                                      "retrying 1 partition(s) of " + ledger.id + "\n"))
      << retried.out;
  EXPECT_TRUE(fs::exists(gone));
  auto after = load_backfill(ws, ledger.id).value();
  EXPECT_EQ(after.partitions[1].attempts, 2u);
  EXPECT_EQ(after.partitions[0].attempts, 1u);

  // A second extract of the same node takes every committed part over.
  Backfill second = build_chunk_ledger(*set, ws, path, "n");
  std::vector<std::string> reused;
  auto again = run_backfill_by_kind(ws, duckdb_bin(), second, false, PrepareStep{},
                                    [&](const SliceEvent& e) { reused.push_back(e.reusedFrom.value_or("")); });
  ASSERT_TRUE(again);
  EXPECT_EQ(reused, (std::vector<std::string>(3, ledger.id)));

  Backfill orphan = second;
  orphan.chunkNode.reset();
  EXPECT_EQ(run_backfill_by_kind(ws, duckdb_bin(), orphan, false, PrepareStep{}, nullptr).error(),
            "this ledger is not a chunked extract: it names no source node");
}

}  // namespace
}  // namespace sorbel::e2e
