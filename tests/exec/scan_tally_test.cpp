#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/exec/scan_tally.h"
#include "engine/exec/stage_script.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;

namespace {

PlanStage tally_view(std::string id, std::string body) {
  PlanStage s;
  s.node_id = id;
  s.component_id = "xf.filter";
  s.label = id;
  s.sql = "CREATE OR REPLACE VIEW \"" + id + "\" AS " + body;
  return s;
}

PlanStage csv_source(std::string id, std::string call = "read_csv_auto('/d/in.csv', header=true)") {
  PlanStage s = tally_view(std::move(id), "SELECT * FROM " + call);
  s.component_id = "src.csv";
  return s;
}

PlanStage tally_sink(std::string id, std::string input, std::string component) {
  PlanStage s;
  s.node_id = id;
  s.component_id = component;
  s.label = id;
  s.main_input = input;
  s.sink.emplace().path = "/o/out";
  s.sql = "COPY (SELECT * FROM \"" + input + "\") TO '/o/out' (FORMAT PARQUET)";
  return s;
}

std::vector<ScanTally> tallies_of(const std::vector<PlanStage>& stages, bool previews = false) {
  return plan_scan_tallies(stages, readback_relations(stages), previews, false);
}

}  // namespace

// Which statement reads a text-file source first, and when no statement can be trusted to.
TEST(ScanTally, FindsTheStatementThatReadsTheSourceWhole) {
  struct Case {
    const char* name;
    std::vector<PlanStage> stages;
    std::vector<std::pair<std::size_t, std::size_t>> expected;  // source, reader
    bool reader_is_count = false;
  };
  PlanStage filter = tally_view("keep", "SELECT * FROM \"src\" WHERE (amount >= 50)");
  PlanStage second = tally_view("more", "SELECT * FROM \"keep\" WHERE (amount < 90)");
  PlanStage joined = tally_view("j", "SELECT * FROM \"src\" JOIN \"other\" USING (id)");
  PlanStage two_statements = tally_view("keep", "SELECT * FROM \"src\"; CREATE VIEW x AS SELECT 1");
  PlanStage aliased = filter;
  aliased.sql_alias = "Kept";
  PlanStage native = tally_view("n", "");
  native.sql.clear();
  native.native = NativeStage{"run_rest_sink", JsonValue(Json{{"relation", "src"}})};
  PlanStage filtered_source = csv_source("src", "read_csv_auto('/d/in.csv') WHERE id > 1");
  PlanStage parquet_source = tally_view("src", "SELECT * FROM read_parquet('/d/in.parquet')");

  const std::vector<Case> cases = {
      {"through a filter to a parquet sink that reads its file back",
       {csv_source("src"), filter, tally_sink("out", "keep", "snk.parquet")}, {{0, 2}}},
      {"straight into a csv sink", {csv_source("src"), tally_sink("out", "src", "snk.csv")}, {{0, 1}}},
      {"a csv sink counts its input view, which reads the source whole",
       {csv_source("src"), filter, tally_sink("out", "keep", "snk.csv")}, {{0, 1}}, true},
      {"two views, the first read back by nothing",
       {csv_source("src"), filter, second, tally_sink("out", "more", "snk.parquet")}, {{0, 1}}, true},
      {"read by two stages", {csv_source("src"), filter, tally_sink("a", "keep", "snk.parquet"),
                              tally_view("b", "SELECT * FROM src")}, {}},
      // The sink's statement is still the first to read the source; its profile, which holds
      // the join, will not be trusted.
      {"a join", {csv_source("src"), tally_view("other", "SELECT 1 AS id"), joined,
                  tally_sink("out", "j", "snk.parquet")}, {{0, 3}}},
      {"a view of two statements", {csv_source("src"), two_statements,
                                    tally_sink("out", "keep", "snk.parquet")}, {}},
      {"an alias may be read under another name", {csv_source("src"), aliased,
                                                   tally_sink("out", "keep", "snk.parquet")}, {}},
      {"a native stage names it in its settings", {csv_source("src"), native}, {}},
      {"a source with its own filter", {filtered_source, tally_sink("out", "src", "snk.csv")}, {}},
      {"a parquet source counts from its metadata anyway",
       {parquet_source, tally_sink("out", "src", "snk.csv")}, {}},
      {"a source read back by its parquet sink has no count of its own",
       {csv_source("src"), tally_sink("out", "src", "snk.parquet")}, {}},
      {"nothing reads it", {csv_source("src")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tallies_of(c.stages);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].source, c.expected[i].first);
      EXPECT_EQ(got[i].reader, c.expected[i].second);
      EXPECT_EQ(got[i].reader_is_count, c.reader_is_count);
    }
  }
  // Previews read every relation on their own.
  EXPECT_TRUE(tallies_of({csv_source("src"), filter, tally_sink("out", "keep", "snk.parquet")}, true)
                  .empty());
}

TEST(ScanTally, ScriptProfilesTheReaderInsteadOfCountingTheSource) {
  std::vector<PlanStage> stages = {
      csv_source("src"), tally_view("keep", "SELECT * FROM \"src\" WHERE (amount >= 50)"),
      tally_sink("out", "keep", "snk.csv")};
  std::string script = build_stage_script("/m", "/r/db.duckdb", "", stages, false, false);
  EXPECT_EQ(script.find("COUNT(*) AS _sorbel_r FROM \"src\""), std::string::npos) << script;
  EXPECT_NE(script.find("COPY (SELECT NULL AS _sorbel_r) TO '/m/0.json'"), std::string::npos);
  EXPECT_NE(script.find("PRAGMA enable_profiling='json';\nSET profiling_output='/m/0_scan.json';\n"
                        "COPY (SELECT COUNT(*) AS _sorbel_r FROM \"keep\") TO '/m/1.json' "
                        "(FORMAT 'json', ARRAY false);\nPRAGMA disable_profiling;\n"),
            std::string::npos)
      << script;
}

// A profile proves the source's count only when the scan ran whole and unfiltered.
TEST(ScanTally, CountsOnlyWhatTheProfileProves) {
  ScratchDir dir;
  auto scan = [](const std::string& info, int rows) {
    return R"({"operator_type":"TABLE_SCAN","operator_cardinality":)" + std::to_string(rows) +
           R"(,"extra_info":)" + info + R"(,"children":[]})";
  };
  const std::string csv_scan = scan(
      R"x({"Function":"READ_CSV_AUTO","Projections":["a"],"Estimated Cardinality":"9","Total Files Read":"1","Filename(s)":"in.csv"})x",
      1000);
  auto op = [](const std::string& type, const std::string& child) {
    return R"({"operator_type":")" + type + R"(","operator_cardinality":1,"extra_info":{},"children":[)" +
           child + "]}";
  };
  auto query = [](const std::string& top) { return R"({"extra_info":{},"children":[)" + top + "]}"; };

  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::uint64_t> rows;
  };
  const std::vector<Case> cases = {
      {"copy over a filter over the scan",
       query(op("BATCH_COPY_TO_FILE", op("PROJECTION", op("FILTER", csv_scan)))), 1000},
      {"a count", query(op("COPY_TO_FILE", op("UNGROUPED_AGGREGATE", op("PROJECTION", csv_scan)))), 1000},
      {"a filter pushed into the scan",
       query(op("COPY_TO_FILE", scan(R"({"Function":"READ_CSV","Filters":"a>1"})", 10))), std::nullopt},
      {"a limit may stop the scan early", query(op("COPY_TO_FILE", op("LIMIT", csv_scan))), std::nullopt},
      {"a join holds two scans",
       query(op("COPY_TO_FILE", R"({"operator_type":"HASH_JOIN","children":[)" + csv_scan + "," +
                                    csv_scan + "]}")),
       std::nullopt},
      {"a table scan", query(op("COPY_TO_FILE", scan(R"({"Function":"SEQ_SCAN "})", 5))), std::nullopt},
      {"no scan", query(op("COPY_TO_FILE", op("PROJECTION", ""))), std::nullopt},
      {"not JSON", "{\"children\": [", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "p.json", c.profile);
    EXPECT_EQ(scan_tally_count(dir / "p.json"), c.rows);
  }
  EXPECT_EQ(scan_tally_count(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(scan_tally_count(dir.path()), std::nullopt);
}
