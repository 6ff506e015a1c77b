// Whether a whole-run script keeps its session in the run database's file or in memory, and how
// the statements after the script rebuild what an in-memory session held.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/exec/duckdb/run_database.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "exec_test_support.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

PlanStage run_db_stage(std::string id, std::string sql, std::string component = "xf.sql") {
  PlanStage s;
  s.node_id = std::move(id);
  s.label = s.node_id;
  s.component_id = std::move(component);
  s.sql = std::move(sql);
  return s;
}

PlanStage run_db_sink(std::string id, std::string input) {
  PlanStage s = run_db_stage(std::move(id), "COPY " + input + " TO 'out.csv' (HEADER)", "snk.csv");
  s.sink.emplace();
  s.main_input = std::move(input);
  return s;
}

struct NeedsFileCase {
  const char* name;
  std::vector<PlanStage> stages;
  bool needs_file;
};

}  // namespace

TEST(RunDatabase, TheFileIsKeptOnlyWhereWhatReadsItAfterwardsCouldNotRebuildIt) {
  const PlanStage src = run_db_stage("src", "CREATE OR REPLACE VIEW \"src\" AS SELECT * FROM read_csv('in.csv')");
  const PlanStage keep = run_db_stage("keep", "CREATE OR REPLACE VIEW \"keep\" AS SELECT * FROM src WHERE a > 1");
  PlanStage native = run_db_stage("jq", "");
  native.native = NativeStage{"jq", JsonValue(Json::object())};
  PlanStage warned = keep;
  warned.warn_count_sql = "SELECT * FROM src WHERE a IS NULL";
  PlanStage statement = run_db_stage("run", "UPDATE t SET a = 1");
  statement.no_relation = true;
  PlanStage loaded = run_db_stage("geo", "LOAD sorbel_geometry;\nCREATE OR REPLACE VIEW \"geo\" AS SELECT 1 AS g;");
  PlanStage aliased = keep;
  aliased.sql_alias = "kept";
  // A DuckLake table its planner made a view of its files, counted from its catalog.
  PlanStage lake_files = run_db_stage("lake", "CREATE OR REPLACE VIEW \"lake\" AS SELECT * FROM read_parquet(['t.parquet'])",
                                      "src.ducklake");
  lake_files.known_rows = 14;

  const std::vector<NeedsFileCase> cases = {
      {"views and a sink", {src, keep, run_db_sink("out", "keep")}, false},
      {"a view that loads what it needs first", {loaded, run_db_sink("out", "geo")}, false},
      {"a view with an alias", {src, aliased, run_db_sink("out", "keep")}, false},
      {"a sink alone reads nothing back", {run_db_sink("out", "range(3)")}, false},
      {"a native stage", {src, native, run_db_sink("out", "jq")}, true},
      {"warned rows counted after the run", {src, warned, run_db_sink("out", "keep")}, true},
      {"a statement without a relation", {src, statement, run_db_sink("out", "src")}, true},
      {"a table made by the stage", {run_db_stage("t", "CREATE OR REPLACE TABLE t AS SELECT 1 AS a"), run_db_sink("out", "t")}, true},
      {"a view over a computed statement", {run_db_stage("v", "CREATE TEMP TABLE x AS SELECT 1;\nCREATE OR REPLACE VIEW \"v\" AS SELECT * FROM x")}, true},
      {"legacy counters", {run_db_stage("v", "CREATE OR REPLACE VIEW \"v\" AS SELECT '${src_NB_LINE}' AS n")}, true},
      {"a database source", {run_db_stage("pg", "CREATE OR REPLACE VIEW \"pg\" AS SELECT 1 AS a", "src.postgres"), run_db_sink("out", "pg")}, true},
      {"a database source planned as a view of its files", {lake_files, run_db_sink("out", "lake")}, false},
  };
  for (const NeedsFileCase& c : cases) {
    // Every relation counted on its own: no stage is copied into a table.
    const std::vector<StageCountPlan> plans(c.stages.size());
    EXPECT_EQ(script_run_needs_database_file(c.stages, plans), c.needs_file) << c.name;
  }

  // A view copied into a temporary table is rebuilt from its body; so is one that also makes
  // something else first, which the copy does not cover.
  const std::vector<PlanStage> copied = {run_db_stage("t", "CREATE OR REPLACE VIEW \"t\" AS SELECT 1 AS a"), run_db_sink("out", "t")};
  std::vector<StageCountPlan> plans(2);
  plans[0].way = RowCountWay::Materialize;
  EXPECT_FALSE(script_run_needs_database_file(copied, plans));
}

// What an in-memory session held, made again in a fresh one: a copied view from its body, any
// other view from its own SQL, an alias after its view; the spill folder the session used.
TEST(RunDatabase, RebuildingGivesAFreshSessionTheRelationsAsTheScriptMadeThem) {
  testing_support::ScratchDir dir;
  const fs::path csv = dir / "in.csv";
  {
    std::FILE* f = std::fopen(csv.c_str(), "w");
    std::fputs("a\n1\n2\n3\n", f);
    std::fclose(f);
  }
  PlanStage src = run_db_stage("src", "CREATE OR REPLACE VIEW \"src\" AS SELECT * FROM read_csv('" + csv.string() + "')");
  PlanStage keep = run_db_stage("keep", "CREATE OR REPLACE VIEW \"keep\" AS SELECT * FROM src WHERE a > 1");
  keep.sql_alias = "kept";
  PlanStage other = run_db_stage("other", "CREATE OR REPLACE VIEW \"other\" AS SELECT 1 AS x");
  const std::vector<PlanStage> stages = {src, other, keep, run_db_sink("out", "keep")};
  const std::map<std::string, std::vector<std::string>> sources_of = {{"keep", {"src"}}, {"out", {"keep"}}};
  std::vector<StageCountPlan> plans(stages.size());
  plans[0].way = RowCountWay::Materialize;

  // The sink's relation is what it reads: the view it names and what lies behind it, not the
  // stage beside them.
  const std::vector<std::size_t> positions = relation_with_upstream(stages, 2, sources_of);
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 2}));
  const std::string sql = rebuilt_relations_sql(stages, plans, positions, dir / "run.duckdb");
  EXPECT_EQ(sql, "SET temp_directory='" + (dir / "run.duckdb").string() + ".tmp';\n"
                 "CREATE OR REPLACE TEMP VIEW \"src\" AS SELECT * FROM read_csv('" + csv.string() + "');\n" +
                 keep.sql + ";\nCREATE OR REPLACE VIEW \"kept\" AS SELECT * FROM \"keep\";\n");

  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  EXPECT_EQ(count_rebuilt_relation(ctx, sql, "kept"), 2u);
  EXPECT_EQ(count_rebuilt_relation(ctx, sql, "other"), std::nullopt) << "a stage it does not read was made";
}
