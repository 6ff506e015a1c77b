// The Parquet snapshot and DuckDB-file materialize stages, run against real DuckDB files.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "engine/base/sha256.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/steps/duckdb_file_stages.h"
#include "engine/exec/loop/native.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/delayed_stop.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::real_duckdb;
using testing_support::ScratchDir;

// Runs a stage executor directly, without a plan or a run loop, then looks at what it left on disk
// and in the run database. Tests hand a relation name and a query to call(), then read back
// through rows() or table_type(), which start from a new handle and open only the database file. A
// relation they can see is therefore stored there and does not depend on anything the stage's own
// session had attached.
class DuckdbFileStages : public testing::Test {
 protected:
  // A skip here returns from SetUp and keeps the test body from running, so no test meets the
  // empty paths left behind. It also skips the tests that never start DuckDB.
  void SetUp() override {
    if (!fs::exists(real_duckdb())) GTEST_SKIP() << "duckdb not built";
    // A quote in the folder: every path reaches the SQL as an escaped literal.
    folder_ = scratch_.path() / "run's db";
    // Only the folder is made; the database file itself does not exist until a stage or query
    // creates it.
    fs::create_directories(folder_);
    database_ = (folder_ / "run.duckdb").string();
  }

  // Builds the settings a compiled plan would carry and runs one stage on database_. Without
  // `path` the key is left out altogether, which makes the materialize stage choose a temporary
  // file. A given `ctx` replaces the fresh handle, so a test can cancel the call or swap the
  // program.
  Result<std::string> call(NativeExecutor run, const std::string& relation, const std::string& select,
                           const std::string& setup = "", std::optional<std::string> path = {},
                           EngineContext* ctx = nullptr) {
    Json settings = Json::object();
    settings["relation"] = relation;
    settings["setup_sql"] = setup;
    settings["select_sql"] = select;
    if (path) settings["path"] = *path;
    JsonValue boxed(settings);
    PlanStage stage;
    stage.node_id = relation;
    EngineContext own = new_run_handle(real_duckdb());
    NativeCall native{ctx ? *ctx : own, database_, {}, stage, boxed, relation, nullptr, nullptr, nullptr};
    return run(native);
  }

  // The rows of `sql` in `database` (the run database when absent), as compact JSON.
  std::string rows(const std::string& sql, std::optional<std::string> database = {}) {
    // A failed query comes back as text beginning "error: ", so a comparison fails showing
    // DuckDB's message instead of reading a result that is not there.
    auto r = duckdb_query_json_rows(new_run_handle(real_duckdb()), database ? database : database_, sql);
    if (!r) return "error: " + r.error().display();
    // Starts as an array because an empty Json would dump as "null"; no rows must read "[]".
    Json out = Json::array();
    for (const auto& row : *r) out.push_back(row.get());
    return out.dump();
  }

  // Gives "BASE TABLE" or "VIEW" inside one JSON row, or "[]" when the run database has no such
  // relation. The name is compared as a string, so spaces and dots in it need no identifier
  // quoting.
  std::string table_type(const std::string& name) {
    return rows("SELECT table_type FROM information_schema.tables WHERE table_name = " +
                sql_string_literal(name));
  }

  ScratchDir scratch_;
  fs::path folder_;
  // call() and rows() both read this at each use, so a test may point it at another file midway.
  std::string database_;
};

TEST_F(DuckdbFileStages, StageNameKeepsPlainNamesAndTellsReplacedOnesApart) {
  EXPECT_EQ(duckdb_file_stage_name("orders"), "orders");
  EXPECT_EQ(duckdb_file_stage_name("node-1_x"), "node-1_x");
  const std::string eu = duckdb_file_stage_name("Orders.2024 (eu)");
  // The dot, the space and both parentheses each become "_", then a dot and the first 16 hex
  // digits of the original name's hash follow. As a dot in a name is itself replaced, an unchanged
  // name cannot equal a suffixed one.
  EXPECT_EQ(eu, "Orders_2024__eu_." + sha256_hex("Orders.2024 (eu)").substr(0, 16));
  // One "_" per character, a two-byte one included; the hash keeps it apart from the plain
  // name it would otherwise equal.
  EXPECT_TRUE(duckdb_file_stage_name("na\xC3\xAFve").starts_with("na_ve."));
  EXPECT_NE(duckdb_file_stage_name("na\xC3\xAFve"), duckdb_file_stage_name("na_ve"));
  EXPECT_NE(duckdb_file_stage_name("a b"), duckdb_file_stage_name("a_b"));
  // Both become "a_b" before the suffix, so only the hash of the original text separates them.
  EXPECT_NE(duckdb_file_stage_name("a b"), duckdb_file_stage_name("a.b"));
}

TEST_F(DuckdbFileStages, TheTableBindsBothExecutors) {
  for (const char* kind : {"AttachedSnapshot", "DuckDbFileMaterialize"}) {
    const NativeKind* row = find_native_kind(kind);
    // Must stop the test here, since the next line dereferences the row.
    ASSERT_NE(row, nullptr);
    EXPECT_NE(native_executor(*row), nullptr) << kind;
  }
}

TEST_F(DuckdbFileStages, MaterializesIntoATemporaryFileBesideTheRunDatabase) {
  // "-" is kept in file names but cannot stand in a bare SQL alias.
  auto r = call(run_duckdb_materialize_sink, "node-1", "SELECT * FROM range(3) t(id)");
  ASSERT_TRUE(r) << r.error().display();
  const fs::path file = folder_ / "run.duckdb.matddb-node-1.duckdb";
  EXPECT_EQ(*r, "materialize-duckdb: node-1 -> " + file.string() + " (temp)");
  EXPECT_TRUE(fs::exists(file));
  // The run database holds a real table, not a view that would need the second file attached.
  EXPECT_EQ(table_type("node-1"), R"([{"table_type":"BASE TABLE"}])");
  EXPECT_EQ(rows(R"(SELECT id FROM "node-1" ORDER BY id)"), R"([{"id":0},{"id":1},{"id":2}])");
}

TEST_F(DuckdbFileStages, PersistentFileHoldsTheTableAndEveryRunReplacesIt) {
  const std::string kept = (folder_ / "kept 'file'.duckdb").string();
  auto first = call(run_duckdb_materialize_sink, "Totals", "SELECT 1 AS n UNION ALL SELECT 2", "", kept);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, "materialize-duckdb: Totals -> " + kept + " (persistent)");
  EXPECT_EQ(rows("SELECT n FROM \"Totals\" ORDER BY n", kept), R"([{"n":1},{"n":2}])");

  // One row replaces two: had the stage appended, the file would hold 1, 2 and 7. The copy in the
  // run database must follow as well.
  auto second = call(run_duckdb_materialize_sink, "Totals", "SELECT 7 AS n", "", kept);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(rows("SELECT n FROM \"Totals\"", kept), R"([{"n":7}])");
  EXPECT_EQ(rows("SELECT n FROM \"Totals\""), R"([{"n":7}])");
}

TEST_F(DuckdbFileStages, SnapshotIsAViewOverParquetThatOutlivesTheSource) {
  const std::string source = (scratch_.path() / "source.duckdb").string();
  auto made = run_duckdb_cli(new_run_handle(real_duckdb()), source,
                             "CREATE TABLE orders AS SELECT * FROM (VALUES (1, 'EU'), (2, 'US')) t(id, region)",
                             false);
  ASSERT_TRUE(made) << made.error().display();
  // As the node compiler writes it for an author's query: the query names the source's table
  // without the alias, through the search path.
  const std::string setup = "ATTACH '" + escape_sql_literal(source) +
                            "' AS sorbel_src (READ_ONLY); SET search_path='sorbel_src'; ";
  const std::string relation = "Orders.2024 (eu)";
  auto r = call(snapshot_attached_source, relation, "(SELECT id FROM orders WHERE region = 'EU')", setup);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "attach-parquet: materialized Orders.2024 (eu)");
  // The file takes the replaced name with its hash, while the view keeps the relation's name
  // exactly as given.
  EXPECT_TRUE(fs::exists(folder_ / ("run.duckdb.attsrc-" + duckdb_file_stage_name(relation) + ".parquet")));
  EXPECT_EQ(table_type(relation), R"([{"table_type":"VIEW"}])");

  // With the source gone before the read, a view that still pointed at the attached database would
  // fail here.
  fs::remove(source);
  EXPECT_EQ(rows("SELECT id FROM \"Orders.2024 (eu)\""), R"([{"id":1}])");
}

// The snapshot holds what the source holds: Parquet as DuckDB writes it would give a HUGEINT
// back as DOUBLE and an INTERVAL without its microseconds.
TEST_F(DuckdbFileStages, SnapshotKeepsEveryValueAndType) {
  auto r = call(snapshot_attached_source, "typed",
                "SELECT 170141183460469231731687303715884105727::HUGEINT AS h, "
                "INTERVAL '1000000 hours 3 microseconds' AS iv, 1 AS n");
  ASSERT_TRUE(r) << r.error().display();
  // Types and values are turned to text inside DuckDB, so no JSON number can round them on the
  // way. The HUGEINT is 2^127 - 1, far past the 53 bits of a double, and the 3 microseconds show
  // as .000003.
  EXPECT_EQ(rows("SELECT typeof(h) AS th, h::VARCHAR AS h, typeof(iv) AS ti, iv::VARCHAR AS iv, typeof(n) AS tn "
                 "FROM typed"),
            R"([{"th":"HUGEINT","h":"170141183460469231731687303715884105727","ti":"INTERVAL",)"
            R"("iv":"1000000:00:00.000003","tn":"INTEGER"}])");
}

TEST_F(DuckdbFileStages, RelationsWhoseNamesOnlyDifferInReplacedCharactersKeepTheirOwnRows) {
  for (NativeExecutor run : {snapshot_attached_source, run_duckdb_materialize_sink}) {
    // A run database of its own for each stage kind: one makes views, the other tables.
    database_ = (folder_ / (run == snapshot_attached_source ? "views.duckdb" : "tables.duckdb")).string();
    // Each pair shares one name once characters are replaced. All four are written before any is
    // read, so if "a b" and "a_b" shared a Parquet file, both views would give "second".
    for (auto [relation, value] : {std::pair{"a b", "first"}, std::pair{"a_b", "second"},
                                   std::pair{"na\xC3\xAFve", "third"}, std::pair{"na_ve", "fourth"}}) {
      auto r = call(run, relation, fmt::format("SELECT '{}' AS v", value));
      ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(rows(R"(SELECT v FROM "a b")"), R"([{"v":"first"}])");
    EXPECT_EQ(rows(R"(SELECT v FROM "a_b")"), R"([{"v":"second"}])");
    EXPECT_EQ(rows("SELECT v FROM \"na\xC3\xAFve\""), R"([{"v":"third"}])");
    EXPECT_EQ(rows(R"(SELECT v FROM "na_ve")"), R"([{"v":"fourth"}])");
  }
}

TEST_F(DuckdbFileStages, FailuresAreDuckDbsOwnError) {
  for (NativeExecutor run : {snapshot_attached_source, run_duckdb_materialize_sink}) {
    auto r = call(run, "n", "SELECT * FROM missing_table");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    EXPECT_NE(r.error().message().find("Table with name missing_table does not exist"), std::string::npos)
        << r.error().message();
  }
  // Neither failed stage may leave a relation behind under the name it was to create.
  EXPECT_EQ(table_type("n"), "[]");

  // A folder, and a place under a plain file, where no database file can be.
  fs::create_directories(folder_ / "a folder");
  testing_support::write_file(folder_ / "plain.txt", "x");
  const std::string not_files[] = {(folder_ / "a folder").string(),
                                   (folder_ / "plain.txt" / "under_a_file.duckdb").string()};
  for (const std::string& path : not_files) {
    auto r = call(run_duckdb_materialize_sink, "n", "SELECT 1 AS x", "", path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query) << path;
    EXPECT_FALSE(r.error().message().empty());
  }

  // Built by hand because call() sets select_sql every time. A missing query is a Config error,
  // unlike the Query errors above that come from DuckDB.
  Json no_query = Json::object();
  no_query["relation"] = "n";
  JsonValue boxed(no_query);
  PlanStage stage;
  EngineContext ctx = new_run_handle(real_duckdb());
  auto r = run_duckdb_materialize_sink(NativeCall{ctx, database_, {}, stage, boxed, "n", nullptr, nullptr, nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
}

TEST_F(DuckdbFileStages, CancelEndsTheDuckDbProgram) {
  for (NativeExecutor run : {snapshot_attached_source, run_duckdb_materialize_sink}) {
    // A new folder for each stage kind, so the second round cannot pick up the pid file of the
    // first.
    ScratchDir dir;
    auto bin = testing_util::write_sleeping_stand_in(dir / "duckdb", dir / "pid");
    EngineContext ctx = new_run_handle(bin);
    auto start = std::chrono::steady_clock::now();
    Result<std::string> r;
    {
      // Set up before the call, which blocks until the program ends. It stops the cancel of `ctx`,
      // so the call must be given that same handle; without it, call() would make its own and run
      // the real DuckDB. The inner scope ends the helper before the checks, and `r` is declared
      // outside to outlive it.
      testing_util::DelayedStop stop(*ctx.cancel, dir / "pid");
      r = call(run, "n", "SELECT 1", "", std::nullopt, &ctx);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    // Returning early is not enough: the child process must also be gone and collected.
    EXPECT_TRUE(testing_util::process_reaped(testing_util::stand_in_pid(dir / "pid")));
  }
}

}  // namespace
}  // namespace sorbel
