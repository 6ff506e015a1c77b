/*
 * Checks what is read back from a run's DuckDB file, and the planning around sinks that decides
 * which folders to create and which relations to count. The fixture tests run real SQL through the
 * duckdb binary and are skipped where it isn't built. The sink tests work on nodes and stages made
 * in memory, so they need no database. The row-count test gives its sources different numbers, so
 * that the result shows which one answered.
 */
#include "engine/exec/duckdb/readbacks.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/duckdb/driver.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::real_duckdb;
using testing_support::ScratchDir;

class Readbacks : public testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies may rely on the
    // binary being there.
    if (!std::filesystem::exists(real_duckdb())) GTEST_SKIP() << "duckdb not built";
    db_ = (dir_ / "run.duckdb").string();
  }
  // ASSERT_TRUE in a helper returns from the helper alone; the calling test carries on to its own
  // checks.
  void sql(const std::string& text) {
    auto r = run_duckdb_sql(real_duckdb(), db_, text);
    ASSERT_TRUE(r) << r.error().display();
  }
  ScratchDir dir_;
  std::string db_;
  // Built with the fixture, before SetUp has looked for the binary.
  EngineContext ctx_ = new_run_handle(real_duckdb());
};

TEST_F(Readbacks, SetvarValuesSkipNullsAndLookAlikes) {
  // No SQL has run yet, so the database file doesn't exist; that must read as no values and not as
  // an error.
  EXPECT_TRUE(read_setvar_values(ctx_, db_).empty());
  // In a LIKE pattern an underscore matches any character, so an unescaped sorbel_var__ prefix
  // would also take in sorbelXvarYYname. The quote in "it's" tests that the table name is quoted
  // when it is queried, the 42 must come back as text, and the NULL must give no entry.
  sql("CREATE TABLE sorbel_var__region AS SELECT 'eu' AS v;"
      "CREATE TABLE \"sorbel_var__it's\" AS SELECT 42 AS v;"
      "CREATE TABLE sorbel_var__gone AS SELECT NULL::VARCHAR AS v;"
      "CREATE TABLE sorbelXvarYYname AS SELECT 'no' AS v;");
  auto values = read_setvar_values(ctx_, db_);
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"it's", "42"}, {"region", "eu"}}));
}

TEST_F(Readbacks, RowCounts) {
  sql("CREATE TABLE t AS SELECT * FROM range(7);");
  EXPECT_EQ(count_relation_rows(ctx_, db_, std::string("t")), 7u);
  // This function can't tell a missing relation from an empty one: both count as 0.
  // stage_row_count differs, giving nullopt when it has nothing to count.
  EXPECT_EQ(count_relation_rows(ctx_, db_, std::string("missing")), 0u);
  EXPECT_EQ(count_relation_rows(ctx_, db_, std::nullopt), 0u);

  std::map<std::string, NodeRunStatus> records;
  EXPECT_EQ(stage_row_count(ctx_, db_, std::string("t"), std::nullopt, records), 7u);
  // A failing read-back falls back to counting the relation.
  EXPECT_EQ(stage_row_count(ctx_, db_, std::string("t"), std::string("read_parquet('/nope.parquet')"),
                            records),
            7u);
  // The read-back expression goes before the relation: its 2 rows are reported, not the 7 in t.
  EXPECT_EQ(stage_row_count(ctx_, db_, std::string("t"), std::string("(SELECT 1 UNION ALL SELECT 2)"),
                            records),
            2u);
  // The written file's footer comes before any query; a file whose footer gives no count falls
  // back to them.
  sql(fmt::format("COPY (SELECT * FROM range(5)) TO '{}' (FORMAT parquet);", (dir_ / "w.parquet").string()));
  // The footer says 5, the read-back 1 and the table 7, so a 5 can come only from the footer. The
  // damaged file below gives 1, which shows the read-back is next in line.
  EXPECT_EQ(stage_row_count(ctx_, db_, std::string("t"), std::string("(SELECT 1)"), records, dir_ / "w.parquet"), 5u);
  std::ofstream(dir_ / "bad.parquet") << "not a parquet file at all";
  EXPECT_EQ(stage_row_count(ctx_, db_, std::string("t"), std::string("(SELECT 1)"), records, dir_ / "bad.parquet"), 1u);
  records["t"].rows = 99;  // a count the run already has wins over any query
  EXPECT_EQ(stage_row_count(ctx_, db_, std::string("t"), std::nullopt, records), 99u);
  EXPECT_EQ(stage_row_count(ctx_, db_, std::nullopt, std::nullopt, records), std::nullopt);
}

TEST(SinkFolders, CreatesLocalParentsOnly) {
  ScratchDir dir;
  auto sink = [](std::string id, std::string comp, Json props) {
    PipelineNode n;
    n.id = std::move(id);
    n.data.componentId = std::move(comp);
    n.data.properties = JsonValue(std::move(props));
    return n;
  };
  // The first sink needs two new folder levels. The s3 path has the scratch path inside it but is
  // remote, and the last node is a source, so neither may leave a folder behind.
  std::vector<PipelineNode> nodes = {
      sink("a", "snk.csv", Json{{"path", (dir / "out/2024/data.csv").string()}}),
      sink("b", "snk.duckdb", Json{{"database", (dir / "db/x.duckdb").string()}}),
      sink("c", "snk.parquet", Json{{"path", "s3://bucket/" + (dir / "s3/x").string()}}),
      sink("d", "src.csv", Json{{"path", (dir / "src/x.csv").string()}})};
  create_sink_parent_dirs(nodes);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out/2024"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "s3"));
  EXPECT_FALSE(std::filesystem::exists(dir / "src"));
}

TEST(UniqueSinkRelations, OneReadBackSinkPerRelation) {
  auto parquet_sink = [](std::string id, std::string input, std::string path) {
    PlanStage s;
    s.node_id = std::move(id);
    s.component_id = "snk.parquet";
    // The sink part has to exist before its path can be set below.
    s.sink.emplace();
    s.main_input = std::move(input);
    s.sink->path = std::move(path);
    return s;
  };
  PlanStage a; a.node_id = "a";
  PlanStage b; b.node_id = "b";
  // Relation a has one reader, k1, while b is written by both k2 and k3. One count can't belong to
  // two sinks, so b drops out and the result is just a.
  std::vector<PlanStage> stages = {a, b, parquet_sink("k1", "a", "/tmp/a.parquet"),
                                   parquet_sink("k2", "b", "/tmp/b.parquet"),
                                   parquet_sink("k3", "b", "/tmp/b2.parquet")};
  EXPECT_EQ(collect_unique_sink_relations(stages, {}), (std::set<std::string>{"a"}));
  // A relation named in the second argument is left out even though it has a single sink.
  EXPECT_TRUE(collect_unique_sink_relations(stages, {"a"}).empty());
}

TEST(UniqueSinkRelations, ANativeSinkCountsItsInputOnlyWhenItStreamsIt) {
  auto native_sink = [](std::string id, std::string input, bool streams) {
    PlanStage s;
    s.node_id = std::move(id);
    s.native = NativeStage{"run_some_sink", JsonValue(Json::object())};
    s.sink.emplace();
    // Copied here and moved on the next line; the other order would read a string that has already
    // been moved from.
    s.main_input = input;
    s.input_relation = std::move(input);
    s.streams_input = streams;
    return s;
  };
  PlanStage a; a.node_id = "a";
  PlanStage b; b.node_id = "b";
  PlanStage c; c.node_id = "c";
  // Relation a has one sink that streams it and is kept. The sole sink of b doesn't stream its
  // input, and c has two that do, so both are left out.
  std::vector<PlanStage> stages = {a, b, c, native_sink("to_broker", "a", true), native_sink("to_service", "b", false),
                                   native_sink("one", "c", true), native_sink("two", "c", true)};
  // A view read by two sinks is still counted (and copied) once before them.
  EXPECT_EQ(collect_unique_sink_relations(stages, {}), (std::set<std::string>{"a"}));
}

}  // namespace
}  // namespace sorbel
