// Sink write stages run by the real sorbel-runner and duckdb programs.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// csv (declaring its columns) -> snk.duckdb, whose merge takes the columns found upstream.
std::string merge_pipeline() {
  return R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"},
            "schema": [{"name": "id", "type": "int64"}, {"name": "name", "type": "string"}]}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": "snk.duckdb",
            "properties": {"database": "w.duckdb", "tableName": "t", "mode": "merge", "conflictColumns": "id"}}}
 ],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

std::string table_text(const fs::path& dir) {
  auto r = run_program(duckdb_bin(), {"-no-init", "-json", "-c", "SELECT id, name FROM t ORDER BY id", "w.duckdb"}, dir);
  return r.out;
}

TEST(SinkRun, DuckDbMergeRunTwiceKeepsOneRowPerKey) {
  // The runner is a separate target; this folder's test program does not build it.
  if (!fs::exists(runner_bin())) GTEST_SKIP() << "sorbel-runner is not built: " << runner_bin();
  TempDir dir;
  write_text(dir.path() / "p.json", merge_pipeline());
  write_text(dir.path() / "in.csv", "id,name\n1,a\n2,b\n");
  for (int i = 0; i < 2; ++i) {
    auto r = run_runner({"p.json"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The rows are in the database file itself: no write-ahead log is left beside it, and a copy
    // of the file alone reads them.
    EXPECT_FALSE(fs::exists(dir.path() / "w.duckdb.wal")) << "after run " << i + 1;
  }
  fs::create_directories(dir.path() / "copy");
  fs::copy_file(dir.path() / "w.duckdb", dir.path() / "copy" / "w.duckdb");
  EXPECT_EQ(table_text(dir.path() / "copy"), "[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"b\"}]\n");
  EXPECT_EQ(table_text(dir.path()), "[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"b\"}]\n");
  write_text(dir.path() / "in.csv", "id,name\n2,B\n3,c\n");
  auto r = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(table_text(dir.path()),
            "[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"B\"},\n{\"id\":3,\"name\":\"c\"}]\n");
}

}  // namespace
}  // namespace sorbel::e2e
