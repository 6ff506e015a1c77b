// The Oracle sink over the in-memory fake of oracle_fake.h (no Oracle client or server exists
// here; the fake implements the client interface of the libclntsh binding and keeps sent rows
// the way a transaction does). Upstream relations are real tables of a run database, read by
// the real duckdb program.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/connectors/databases/oracle/sink.h"
#include "tests/connectors/databases/oracle_fake.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

using namespace testing_support;

// One sink under test: a scripted client, the stage environment that carries it and a run database
// for the upstream tables. The database and its cancel flag last for the whole test, while the
// fake can be swapped between runs.
class OracleSinkRun {
 public:
  OracleSinkRun() : db(std::make_shared<FakeOracle>()) {
    env.client = db;
    env.logon_wait = std::chrono::milliseconds(5000);
  }
  // Both pointers change together; otherwise the sink would write to one fake while the assertions
  // read another. Hooks and limits go with the old fake, so a test sets them after this call, but
  // upstream tables stay.
  void reset_fake() {
    db = std::make_shared<FakeOracle>();
    env.client = db;
  }
  Result<std::string> run(const OracleSinkSettings& s) { return run_oracle_sink(stage.ctx(), stage.database(), s, env); }
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& e : db->executed()) out.push_back(e.sql);
    return out;
  }
  // Keeps the order of execution and matches case exactly. Array-bound inserts and commits do not
  // pass through execute(), so they are looked up with prepared_batches() and commits() instead.
  std::vector<std::string> statements_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& s : statements())
      if (s.starts_with(prefix)) out.push_back(s);
    return out;
  }

  std::shared_ptr<FakeOracle> db;
  OracleStageEnv env;
  DatabaseStageRun stage;
};

// Leaves mode and batch_size at their defaults, which the tests here see as a plain insert; a test
// changes just the settings it is about.
OracleSinkSettings ora_sink(std::string upstream, std::string table = "T") {
  OracleSinkSettings s;
  s.upstream = std::move(upstream);
  s.connect = "db:1521/ORCL";
  s.user = "scott";
  s.password = "tiger";
  s.table = std::move(table);
  return s;
}

// ---- Columns and the table ----

TEST(OracleSinkTable, ColumnLimitsAndTheCreatedTable) {
  OracleSinkRun r;
  std::vector<std::string> cols;
  for (int i = 0; i < 1000; ++i) cols.push_back(fmt::format("{} AS c{}", i, i));
  ASSERT_EQ(r.stage.sql(fmt::format("CREATE TABLE wide AS SELECT {}", fmt::join(cols, ", "))), "");
  // Dropping one column gives 999, so the two tables sit on either side of the sink's limit: 1000
  // is refused and 999 is taken.
  cols.pop_back();
  ASSERT_EQ(r.stage.sql(fmt::format("CREATE TABLE wide999 AS SELECT {}", fmt::join(cols, ", "))), "");

  auto refused = r.run(ora_sink("wide"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Query);
  EXPECT_EQ(refused.error().message(), "oracle: 1000 columns exceeds Oracle's 1000-column table limit");
  EXPECT_EQ(r.db->logons(), 0);  // refused before any connection

  auto taken = r.run(ora_sink("wide999"));
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*taken, "oracle: inserted 1 rows into \"T\"");
  // A recorded row shows that even the widest accepted table goes through the array-bound batch,
  // with one value per column.
  ASSERT_EQ(r.db->first_rows().size(), 1u);
  EXPECT_EQ(r.db->first_rows()[0].size(), 999u);

  // A relation that does not exist counts as one without columns: the run succeeds with a message,
  // and the table name in it is not quoted.
  auto missing = r.run(ora_sink("no_such_relation", "Plain"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "oracle: 0 columns to insert into Plain");
}

TEST(OracleSinkTable, AMissingTableIsCreatedFromTheUpstreamTypesAndNamesAreQuoted) {
  // The rows are deleted but the column types remain, so the table is created and nothing is
  // inserted.
  OracleSinkRun r;
  ASSERT_EQ(r.stage.sql("CREATE TABLE up (\"id\" BIGINT, \"ok\" BOOLEAN, \"amount\" DECIMAL(18,3), \"we\"\"ird\" VARCHAR) ; "
                        "DELETE FROM up"),
            "");
  // The odd names test two layers of quoting. A double quote is doubled inside the identifier, and
  // a single quote is doubled because the whole CREATE TABLE is a string literal in the block, so
  // O'Brien becomes "O''Brien".
  OracleSinkSettings s = ora_sink("up", "O'Brien");
  s.schema = "S\"1";
  auto done = r.run(s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: 0 rows to insert into O'Brien");
  const std::vector<std::string> statements = r.statements();
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0], "ALTER SESSION SET NLS_NUMERIC_CHARACTERS = '.,'");
  // Swallowing SQLCODE -955, Oracle's error for a name already in use, makes the create harmless
  // when the table exists; other errors are raised again.
  EXPECT_EQ(statements[1],
            "BEGIN EXECUTE IMMEDIATE 'CREATE TABLE \"S\"\"1\".\"O''Brien\" (\"id\" NUMBER(19), \"ok\" NUMBER(1), "
            "\"amount\" NUMBER(18,3), \"we\"\"ird\" VARCHAR2(4000))'; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -955 THEN "
            "RAISE; END IF; END;");

  r.reset_fake();
  r.db->on_execute = [](const std::string& sql, const std::vector<std::string>&) -> std::optional<std::string> {
    // Refuses just the create block, so the ALTER SESSION before it passes and the error must
    // carry the create step's prefix.
    if (sql.starts_with("BEGIN EXECUTE IMMEDIATE")) return "ORA-01031: insufficient privileges";
    return std::nullopt;
  };
  auto refused = r.run(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "oracle create table: ORA-01031: insufficient privileges");

  r.reset_fake();
  r.db->logon_error = "ORA-12541: TNS:no listener";
  auto unreachable = r.run(s);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "oracle connect: ORA-12541: TNS:no listener");
}

// ---- The array-bound insert ----

TEST(OracleSinkInsert, ValuesTravelAsTextInTheLayoutsTheBindsRead) {
  OracleSinkRun r;
  ASSERT_EQ(r.stage.sql("CREATE TABLE up AS SELECT 7::BIGINT AS id, DATE '2024-05-01' AS d, "
                        "TIMESTAMP '2024-05-01 10:20:30.25' AS ts, true AS flag, "
                        "1234567890123456.7891::DECIMAL(20,4) AS amount, NULL::VARCHAR AS note, "
                        "'{\"a\": 1}'::JSON AS doc"),
            "");
  auto done = r.run(ora_sink("up"));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: inserted 1 rows into \"T\"");
  // Dates and timestamps are bound as text and parsed by an explicit format in the SQL, so the
  // result does not hang on the session's date settings. The other binds are plain.
  EXPECT_EQ(r.db->prepared_batches(),
            std::vector<std::string>{"INSERT INTO \"T\" (\"id\", \"d\", \"ts\", \"flag\", \"amount\", \"note\", \"doc\") VALUES "
                                     "(:1, TO_DATE(:2, 'YYYY-MM-DD'), TO_TIMESTAMP(:3, 'YYYY-MM-DD HH24:MI:SS.FF6'), :4, :5, "
                                     ":6, :7)"});
  using V = std::optional<std::string>;
  ASSERT_EQ(r.db->first_rows().size(), 1u);
  // The amount has 20 significant digits, more than a double can hold, so it would change if it
  // passed through one. The fraction .25 is padded to six digits to suit FF6, true becomes 1, and
  // NULL stays an absent value rather than an empty string.
  EXPECT_EQ(r.db->first_rows()[0],
            (std::vector<V>{"7", "2024-05-01", "2024-05-01 10:20:30.250000", "1", "1234567890123456.7891", std::nullopt,
                            "{\"a\": 1}"}));
}

TEST(OracleSinkInsert, CommitsEveryTwoHundredThousandRowsAndARefusedWriteKeepsTheLastCommit) {
  OracleSinkRun r;
  ASSERT_EQ(r.stage.sql("CREATE TABLE up AS SELECT range AS id FROM range(450000)"), "");
  auto done = r.run(ora_sink("up"));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: inserted 450000 rows into \"T\"");
  // Batches of 5000 make a commit due after every 40 sends; the last 50000 rows get a commit of
  // their own at the end.
  EXPECT_EQ(r.db->commits(), (std::vector<std::uint64_t>{200'000, 400'000, 450'000}));
  EXPECT_EQ(r.db->sends(), std::vector<std::size_t>(90, 5000));
  EXPECT_EQ(r.db->committed_rows(), 450'000u);

  r.reset_fake();
  // The 84th send reaches exactly 420000 and passes; the 85th would reach 425000 and is refused,
  // 20000 rows after the last commit.
  r.db->fail_send_after = 420'000;
  auto refused = r.run(ora_sink("up"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "oracle insert: ORA-01653: unable to extend table by 1024 in tablespace USERS");
  EXPECT_EQ(r.db->commits(), (std::vector<std::uint64_t>{200'000, 400'000}));
  EXPECT_EQ(r.db->committed_rows(), 400'000u);  // the open transaction went with the session
  // The session must be closed on the failure path too.
  EXPECT_EQ(r.db->logons(), r.db->logoffs());

  r.reset_fake();
  ASSERT_EQ(r.stage.sql("CREATE TABLE small AS SELECT range AS id FROM range(20000)"), "");
  r.db->on_send = [&](std::uint64_t sent) {
    // Sends come in steps of 5000, so the total hits 10000 exactly after the second one. The flag
    // must stop the sink before a third.
    if (sent == 10'000) r.stage.ctx().cancel->store(true);
  };
  auto cancelled = r.run(ora_sink("small"));
  // The flag belongs to the stage context and outlives the run, so it is lowered again before
  // anything else uses it.
  r.stage.ctx().cancel->store(false);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r.db->rows_sent(), 10'000u);
  // 10000 rows are short of the first commit, and a cancelled run must not commit what it has
  // sent.
  EXPECT_EQ(r.db->committed_rows(), 0u);
}

TEST(OracleSinkInsert, TruncateOnlyWhenThereAreRowsAndOnlyForTheExactMode) {
  OracleSinkRun r;
  ASSERT_EQ(r.stage.sql("CREATE TABLE empty_up (id INTEGER); CREATE TABLE up AS SELECT 1 AS id"), "");
  OracleSinkSettings s = ora_sink("empty_up");
  s.mode = "truncate";
  auto kept = r.run(s);
  ASSERT_TRUE(kept);
  // An empty upstream must not wipe the target, so truncate mode with no rows leaves the table
  // alone.
  EXPECT_EQ(*kept, "oracle: 0 rows upstream, left \"T\" as it was");
  EXPECT_TRUE(r.statements_starting("TRUNCATE").empty());

  s.upstream = "up";
  auto truncated = r.run(s);
  ASSERT_TRUE(truncated) << truncated.error().display();
  // The fake was not reset, so this list covers both runs and the single entry comes from the
  // second.
  EXPECT_EQ(r.statements_starting("TRUNCATE"), std::vector<std::string>{"TRUNCATE TABLE \"T\""});

  r.reset_fake();
  // The mode is compared with its case: "Truncate" is not truncate mode, and the row is simply
  // inserted.
  s.mode = "Truncate";
  ASSERT_TRUE(r.run(s));
  EXPECT_TRUE(r.statements_starting("TRUNCATE").empty());
  EXPECT_EQ(r.db->rows_sent(), 1u);
}

// ---- The literal insert ----

TEST(OracleSinkLiterals, ComplexColumnsSwitchToInsertAllStatementsOfBoundedSize) {
  OracleSinkRun r;
  // The list column c1 is what forces the literal path; the date and the quoted text check how
  // literals are written.
  ASSERT_EQ(r.stage.sql("CREATE TABLE up AS SELECT range AS c0, [range, 2] AS c1, DATE '2024-01-02' AS c2, "
                        "range AS c3, range AS c4, range AS c5, range AS c6, range AS c7, range AS c8, "
                        "'it''s' AS c9 FROM range(250)"),
            "");
  auto done = r.run(ora_sink("up"));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: inserted 250 rows into \"T\"");
  const std::vector<std::string> inserts = r.statements_starting("INSERT ALL");
  // 250 rows split into 99, 99 and 52.
  ASSERT_EQ(inserts.size(), 3u);  // 999 / 10 = 99 rows per statement
  EXPECT_TRUE(inserts[0].starts_with("INSERT ALL INTO \"T\" (\"c0\", \"c1\", \"c2\", \"c3\", \"c4\", \"c5\", \"c6\", \"c7\", "
                                     "\"c8\", \"c9\") VALUES (0, '[0,2]', TO_DATE('2024-01-02', 'YYYY-MM-DD'), 0, 0, 0, 0, "
                                     "0, 0, 'it''s') INTO"))
      << inserts[0].substr(0, 300);
  EXPECT_TRUE(inserts[0].ends_with(" SELECT 1 FROM dual"));
  // The fake gets this count from the INTO clauses in the SQL, so it also shows that no row was
  // lost between statements.
  EXPECT_EQ(r.db->commits(), std::vector<std::uint64_t>{250});

  r.reset_fake();
  ASSERT_EQ(r.stage.sql("CREATE TABLE five AS SELECT range AS a, {'x': range} AS b, range AS c, range AS d, range AS e "
                        "FROM range(120)"),
            "");
  OracleSinkSettings s = ora_sink("five");
  // 120 rows at 50 each make 50, 50 and 20; with 199 allowed, one statement would have been
  // enough.
  s.batch_size = 50;  // floor(999 / 5) = 199, held to the batch size
  ASSERT_TRUE(r.run(s));
  EXPECT_EQ(r.statements_starting("INSERT ALL").size(), 3u);
}

// ---- The upsert ----

TEST(OracleSinkUpsert, MergeClausesFromKeysAndADeleteColumn) {
  OracleSinkRun r;
  // The second row carries the delete value with a quote in it, so escaping is checked both in the
  // row data and in the delete conditions.
  ASSERT_EQ(r.stage.sql("CREATE TABLE changes AS SELECT * FROM (VALUES (1, 'a', 'upsert'), (2, 'b', 'del''ete')) "
                        "t(id, name, _change_type)"),
            "");
  OracleSinkSettings s = ora_sink("changes");
  s.mode = "upsert";
  s.conflict_columns = {"id"};
  s.delete_column = "_change_type";
  s.delete_value = "del'ete";
  auto done = r.run(s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: merged 2 rows into \"T\"");
  // The key is matched but not updated, and the delete column steers the merge without being
  // written to the table. The IS NULL test is needed because NULL <> 'x' is not true in SQL, so a
  // new row without a change type would otherwise be skipped.
  EXPECT_EQ(r.statements_starting("MERGE"),
            std::vector<std::string>{
                "MERGE INTO \"T\" t USING (SELECT 1 AS \"id\", 'a' AS \"name\", 'upsert' AS \"_change_type\" FROM dual "
                "UNION ALL SELECT 2 AS \"id\", 'b' AS \"name\", 'del''ete' AS \"_change_type\" FROM dual) s ON (t.\"id\" = "
                "s.\"id\") WHEN MATCHED THEN UPDATE SET t.\"name\" = s.\"name\" DELETE WHERE (s.\"_change_type\" = "
                "'del''ete') WHEN NOT MATCHED THEN INSERT (\"id\", \"name\") VALUES (s.\"id\", s.\"name\") WHERE "
                "(s.\"_change_type\" IS NULL OR s.\"_change_type\" <> 'del''ete')"});

  // Only keys (and the delete column): nothing to update, so nothing is deleted either.
  r.reset_fake();
  ASSERT_EQ(r.stage.sql("CREATE TABLE keys AS SELECT 1 AS id, 'delete' AS op"), "");
  s.upstream = "keys";
  s.delete_column = "op";
  s.delete_value = "delete";
  ASSERT_TRUE(r.run(s));
  // In Oracle's MERGE the DELETE clause is part of the matched update, so without an UPDATE there
  // is no place for it.
  EXPECT_EQ(r.statements_starting("MERGE"),
            std::vector<std::string>{"MERGE INTO \"T\" t USING (SELECT 1 AS \"id\", 'delete' AS \"op\" FROM dual) s ON "
                                     "(t.\"id\" = s.\"id\") WHEN NOT MATCHED THEN INSERT (\"id\") VALUES (s.\"id\") WHERE "
                                     "(s.\"op\" IS NULL OR s.\"op\" <> 'delete')"});

  r.reset_fake();
  ASSERT_EQ(r.stage.sql("CREATE TABLE none (id INTEGER)"), "");
  s.upstream = "none";
  // The new upstream has no op column, so the setting from the previous part is cleared.
  s.delete_column.reset();
  auto empty = r.run(s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "oracle: 0 rows to merge into \"T\"");
}

TEST(OracleSinkUpsert, StatementsHoldAtMostTwoHundredRowsAndFiftyThousandValues) {
  OracleSinkRun r;
  std::vector<std::string> cols;
  // 600 columns make the value limit the tighter one; the ten columns of narrow would allow 5000
  // rows by values, so there the 200-row limit decides.
  for (int i = 0; i < 600; ++i) cols.push_back(fmt::format("range AS c{}", i));
  ASSERT_EQ(r.stage.sql(fmt::format("CREATE TABLE wide AS SELECT {} FROM range(167); "
                                    "CREATE TABLE narrow AS SELECT range AS c0, range AS c1, range AS c2, range AS c3, "
                                    "range AS c4, range AS c5, range AS c6, range AS c7, range AS c8, range AS c9 FROM range(250)",
                                    fmt::join(cols, ", "))),
            "");
  OracleSinkSettings s = ora_sink("narrow");
  s.mode = "upsert";
  s.conflict_columns = {"c0"};
  // The rows of each MERGE: one "SELECT ... FROM dual" per row.
  auto merge_sizes = [&] {
    std::vector<std::uint64_t> sizes;
    for (const std::string& sql : r.statements_starting("MERGE")) {
      std::uint64_t n = 0;
      for (std::size_t at = sql.find(" FROM dual"); at != std::string::npos; at = sql.find(" FROM dual", at + 1)) ++n;
      sizes.push_back(n);
    }
    return sizes;
  };
  ASSERT_TRUE(r.run(s));
  EXPECT_EQ(merge_sizes(), (std::vector<std::uint64_t>{200, 50}));

  r.reset_fake();
  s.upstream = "wide";
  ASSERT_TRUE(r.run(s));
  // 167 is 2 * 83 + 1, so a single row is left over and must still get its own MERGE.
  EXPECT_EQ(merge_sizes(), (std::vector<std::uint64_t>{83, 83, 1}));  // floor(50000 / 600) rows each
  // Three statements share one commit at the end, as 167 rows are far below the commit interval.
  EXPECT_EQ(r.db->commits(), std::vector<std::uint64_t>{167});
}

}  // namespace
}  // namespace sorbel
