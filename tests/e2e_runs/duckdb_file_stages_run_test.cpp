// Nodes materialized to Parquet or to DuckDB files, and a DuckDB-file source read with its own
// SQL, through the real run loop and our duckdb program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

// A JSON string's contents for `text`.
std::string json_string_contents(const std::string& text) {
  std::string quoted = Json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

class DuckdbFileStagesRun : public WorkspaceTest {
 protected:
  // in.csv -> keep (rows with id >= 2, `keep_props` added) -> `out`.
  std::string filter_pipeline(const std::string& keep_props, const std::string& out) {
    return R"({"formatVersion":1,"nodes":[
      {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
       "properties":{"path":")" + json_string_contents((ws() / "in.csv").string()) + R"("}}},
      {"id":"keep","position":{"x":1,"y":0},"data":{"label":"Keep","componentId":"xf.filter",
       "properties":{"predicate":"id >= 2")" + keep_props + R"(}}},
      {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
       "properties":{"path":")" + json_string_contents((ws() / out).string()) + R"("}}}],
     "edges":[{"id":"e1","source":"src","target":"keep"},{"id":"e2","source":"keep","target":"out"}]})";
  }

  RunResult run(const std::string& text) {
    auto doc = parse_pipeline_doc(text);
    EXPECT_TRUE(doc) << doc.error();
    if (!doc) return RunResult{};
    return run_engine_pipeline(handle(), *doc, std::string("files"));
  }

  std::string note(const RunResult& r, const std::string& node) {
    auto it = r.nodes.find(node);
    return it == r.nodes.end() ? "<no record>" : it->second.note.value_or("<no note>");
  }

  std::string rows(const std::string& database, const std::string& sql) {
    auto r = duckdb_query_json_rows(handle(), database, sql);
    if (!r) return "error: " + r.error().display();
    Json out = Json::array();
    for (const auto& row : *r) out.push_back(row.get());
    return out.dump();
  }
};

TEST_F(DuckdbFileStagesRun, TemporaryDuckDbFileFeedsTheNextStage) {
  RunResult r = run(filter_pipeline(R"(,"materialize":"duckdb")", "out.csv"));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(read_file(ws() / "out.csv"), "id,name\n2,b\n3,c\n");
  const std::string text = note(r, "keep");
  EXPECT_TRUE(text.starts_with("materialize-duckdb: keep -> ")) << text;
  EXPECT_TRUE(text.ends_with(".matddb-keep.duckdb (temp)")) << text;
}

TEST_F(DuckdbFileStagesRun, PersistentDuckDbFileIsReplacedByTheNextRun) {
  const std::string kept = (ws() / "kept.duckdb").string();
  const std::string text =
      filter_pipeline(R"(,"materialize":"duckdbfile","materializePath":")" + json_string_contents(kept) + "\"", "out.csv");
  RunResult first = run(text);
  ASSERT_EQ(status_name(first.status), "ok") << first.error.value_or("");
  EXPECT_EQ(note(first, "keep"), "materialize-duckdb: keep -> " + kept + " (persistent)");
  EXPECT_EQ(rows(kept, "SELECT id, name FROM keep ORDER BY id"),
            R"([{"id":2,"name":"b"},{"id":3,"name":"c"}])");

  write_file(ws() / "in.csv", "id,name\n5,e\n");
  RunResult second = run(text);
  ASSERT_EQ(status_name(second.status), "ok") << second.error.value_or("");
  EXPECT_EQ(rows(kept, "SELECT id, name FROM keep ORDER BY id"), R"([{"id":5,"name":"e"}])");
  EXPECT_EQ(read_file(ws() / "out.csv"), "id,name\n5,e\n");
}

TEST_F(DuckdbFileStagesRun, DiskSnapshotFeedsTheNextStage) {
  RunResult r = run(filter_pipeline(R"(,"materialize":"disk")", "out.csv"));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(note(r, "keep"), "attach-parquet: materialized keep");
  EXPECT_EQ(read_file(ws() / "out.csv"), "id,name\n2,b\n3,c\n");
}

TEST_F(DuckdbFileStagesRun, DuckDbFileSourceWithItsOwnSqlIsSnapshotted) {
  const std::string source = (ws() / "shop.duckdb").string();
  auto made = run_duckdb_cli(handle(), source,
                             "CREATE TABLE orders AS SELECT * FROM (VALUES (1, 10), (2, 25), (3, 40)) t(id, amount)",
                             false);
  ASSERT_TRUE(made) << made.error().display();
  std::string text = R"({"formatVersion":1,"nodes":[
    {"id":"orders","position":{"x":0,"y":0},"data":{"label":"Orders","componentId":"src.duckdb",
     "properties":{"database":")" + json_string_contents(source) + R"(","materialize":"disk",
       "sql":"SELECT id, amount FROM sorbel_src.orders WHERE amount >= 20"}}},
    {"id":"total","position":{"x":1,"y":0},"data":{"label":"Total","componentId":"code.sql",
     "properties":{"sql":"SELECT sum(amount) AS total FROM input"}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":")" + json_string_contents((ws() / "total.csv").string()) + R"("}}}],
   "edges":[{"id":"e1","source":"orders","target":"total"},{"id":"e2","source":"total","target":"out"}]})";
  RunResult r = run(text);
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(note(r, "orders"), "attach-parquet: materialized orders");
  EXPECT_EQ(read_file(ws() / "total.csv"), "total\n65\n");
}

// Two snapshots whose names differ only in a character a file name cannot keep, read together
// after both have run: each must still give its own node's rows.
TEST_F(DuckdbFileStagesRun, SnapshotsOfLookAlikeNodesKeepTheirOwnRows) {
  write_file(ws() / "first.csv", "v\nfirst\n");
  write_file(ws() / "second.csv", "v\nsecond\n");
  auto source = [&](const std::string& id, const std::string& file, int y) {
    return R"({"id":")" + id + R"(","position":{"x":0,"y":)" + std::to_string(y) +
           R"(},"data":{"label":"S","componentId":"src.csv","properties":{"path":")" +
           json_string_contents((ws() / file).string()) + R"(","materialize":"disk"}}})";
  };
  std::string text = R"({"formatVersion":1,"nodes":[)" + source("a b", "first.csv", 0) + "," +
                     source("a_b", "second.csv", 1) + R"(,
    {"id":"both","position":{"x":1,"y":0},"data":{"label":"Both","componentId":"xf.unionall",
     "properties":{}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":")" + json_string_contents((ws() / "both.csv").string()) + R"("}}}],
    "edges":[{"id":"e1","source":"a b","target":"both"},{"id":"e2","source":"a_b","target":"both"},
             {"id":"e3","source":"both","target":"out"}]})";
  RunResult r = run(text);
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  std::string both = read_file(ws() / "both.csv");
  EXPECT_TRUE(both == "v\nfirst\nsecond\n" || both == "v\nsecond\nfirst\n") << both;
}

}  // namespace
}  // namespace sorbel
