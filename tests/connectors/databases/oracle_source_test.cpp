// The Oracle source stage on each of its roads: the row path through the spill, the Parquet
// fast path (typing text-carried NUMBER columns after the write or measuring them first, and
// writing a Parquet sink's file directly), and the parallel split read. There is no Oracle
// client or server here: the stage talks to the in-memory fake of oracle_fake.h, which
// implements the client interface the libclntsh binding implements. Every file is written by
// the real Arrow writer helper (batches from this process), and every relation is read back
// with the real duckdb program.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/connectors/databases/oracle/export_runner.h"
#include "engine/connectors/databases/oracle/source.h"
#include "engine/exec/loop/internal.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/databases/oracle_fake.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A file that cannot be opened reads as an empty string, so a missing trace fails the checks that
// look for a line but satisfies those that look for its absence. Tests that check for an absent
// line therefore also check for one that must be there.
std::string ora_read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character past the last hit, so overlapping occurrences count separately:
// "aa" occurs twice in "aaa".
std::size_t ora_count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A stage run against the fake: the run database, the trace folder and the stage's env.
class OracleSourceRun {
 public:
  // The stage's client and its exporter share one FakeOracle, so hooks set on `db` after
  // construction reach both, and logons() and logoffs() add up the sessions of both.
  OracleSourceRun() : db(std::make_shared<FakeOracle>()) {
    env.client = db;
    env.exporter = oracle_in_process_exporter(db);
    env.logon_wait = std::chrono::milliseconds(5000);
    // `traces` is declared after `env` but is already constructed when the constructor body runs.
    // Moving this into the initializer list of `env` would read it too early.
    env.trace_folder = traces.path();
  }

  // The settings come in by value, so a caller can pass a temporary. A null shortcut means that no
  // Parquet sink has offered its file to the source.
  Result<std::string> run(OracleSourceSettings s, ParquetSinkShortcut* shortcut = nullptr) {
    return run_oracle_source(stage.ctx(), stage.database(), s, shortcut, env);
  }
  std::string trace() const { return ora_read_all(traces.path() / "sorbel-oracle-trace.log"); }

  std::shared_ptr<FakeOracle> db;
  OracleStageEnv env;
  DatabaseStageRun stage;
  ScratchDir traces;
};

// Only the connection, relation and query are filled in; tests set the split column, the degree
// and `lazy_view` themselves when they need them. The password is a word found nowhere else in the
// settings, so searching a trace for it is a meaningful check.
OracleSourceSettings ora_settings(std::string relation, std::string query = "SELECT * FROM \"T\"") {
  OracleSourceSettings s;
  s.relation = std::move(relation);
  s.connect = "db.example:1521/ORCL";
  s.user = "scott";
  s.password = "tiger";
  s.query = std::move(query);
  return s;
}

// ---- The row path ----

TEST(OracleSourceRows, SixtyThousandRowsTraceTwoProgressLinesAndLandWhole) {
  OracleSourceRun r;
  // The hook returns an error text to refuse a statement and nullopt to accept it. Refusing the
  // session format must only leave a line in the trace: the run goes on and still lands all its
  // rows.
  r.db->on_execute = [](const std::string& sql, const std::vector<std::string>&) -> std::optional<std::string> {
    if (sql.find("NLS_TIMESTAMP_FORMAT") != std::string::npos) return "ORA-01031: insufficient privileges";
    return std::nullopt;
  };
  r.db->on_query = [](const std::string&) {
    FakeResult res;
    // The ID column alone could be typed up front. The time-zone timestamp is the column that
    // counts as ambiguous and sends the whole result down the row path.
    res.columns = {col("ID", OracleType::Number, 10, 0), col("AT", OracleType::TimestampTz)};
    // 60,000 rows cross the 25,000 mark twice and leave a tail of 10,000, which gives exactly two
    // progress lines and also shows that an incomplete last stretch is not dropped.
    res.row_count = 60'000;
    res.row = [](std::size_t i) {
      return std::vector<FakeCell>{cnum(std::to_string(i)), ctext("2024-05-01 07:08:09.000000 +02:00")};
    };
    return res;
  };
  OracleSourceSettings s = ora_settings("orders");
  s.parallel_column = "ID";  // ignored: a time-zone column takes the row path
  s.parallel_degree = 4;
  auto done = r.run(s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: materialized 60000 rows into orders");
  const std::string trace = r.trace();
  EXPECT_NE(trace.find("] [orders] connecting to db.example:1521/ORCL as scott\n"), std::string::npos) << trace;
  EXPECT_EQ(ora_count(trace, "NLS set skipped: ORA-01031: insufficient privileges"), 1u);
  EXPECT_NE(trace.find("query open; 2 columns; streaming rows"), std::string::npos);
  EXPECT_NE(trace.find("arrow fast path unavailable (ambiguous column type); using NDJSON"), std::string::npos);
  EXPECT_NE(trace.find("fetched 25000 rows\n"), std::string::npos);
  EXPECT_NE(trace.find("fetched 50000 rows\n"), std::string::npos);
  // This counts every line with the word "fetched ", so a third progress line for the tail of
  // 10,000 would fail here even though the two searches above would still pass.
  EXPECT_EQ(ora_count(trace, "fetched "), 2u);
  EXPECT_EQ(trace.find("parallel read"), std::string::npos);
  EXPECT_NE(trace.find("materialize complete: 60000 into orders"), std::string::npos);
  // The connection line names the user and the connect string, but the password must not appear
  // anywhere in the trace.
  EXPECT_EQ(trace.find("tiger"), std::string::npos);
  // IDs start at 0, so a top of 59999 proves that the last row arrived. The timestamp comes back
  // with its +02:00 offset and all six fraction digits, unchanged from the text the cell carried.
  EXPECT_EQ(r.stage.rows("SELECT count(*) AS n, max(\"ID\") AS top, min(\"AT\") AS at FROM orders"),
            Json::parse(R"j([{"n":60000,"top":59999,"at":"2024-05-01 07:08:09.000000 +02:00"}])j"));
  EXPECT_EQ(r.db->logons(), r.db->logoffs());
}

// Cancelling is cooperative: the row loop looks at the flag only at its progress boundaries, so a
// cancel set early still costs the rows up to the next boundary.
TEST(OracleSourceRows, ACancelIsSeenAtTheNextBoundaryOfTwentyFiveThousandRows) {
  OracleSourceRun r;
  r.db->on_query = [](const std::string&) {
    FakeResult res;
    res.columns = {col("ID", OracleType::RowId)};
    res.row_count = 60'000;
    res.row = [](std::size_t i) { return std::vector<FakeCell>{ctext("AAAx" + std::to_string(i))}; };
    return res;
  };
  // The flag is raised from inside the fetch, at row 10, which makes the moment of the cancel
  // exact without a second thread or a sleep.
  r.db->on_fetch = [&](std::size_t row) {
    if (row == 10) r.stage.ctx().cancel->store(true);
  };
  auto done = r.run(ora_settings("ids"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  // The exact count pins both sides: stopping right after row 10 would give far fewer rows, and
  // missing the first boundary would give 50,000 or more.
  EXPECT_EQ(r.db->rows_fetched(), 25'000u);
}

// Each case breaks one step of the row path and expects the step's own prefix in the message, so a
// user can tell a logon failure from a bad statement or a bad cell. All of them must surface as
// ErrorKind::Query.
TEST(OracleSourceRows, FailuresOfEachStep) {
  struct Case {
    const char* name;
    std::function<void(FakeOracle&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"logon", [](FakeOracle& db) { db.logon_error = "ORA-01017: invalid username/password; logon denied"; },
       "oracle connect: ORA-01017: invalid username/password; logon denied"},
      {"prepare",
       [](FakeOracle& db) {
         db.on_query = [](const std::string&) {
           FakeResult r;
           // An error set in `prepare_error` surfaces at the prepare step, while the result of
           // failing_query in the next case surfaces as "oracle query".
           r.prepare_error = "ORA-00923: FROM keyword not found where expected";
           return r;
         };
       },
       "oracle prepare: ORA-00923: FROM keyword not found where expected"},
      {"query", [](FakeOracle& db) { db.on_query = [](const std::string&) { return failing_query("ORA-00942: table or view does not exist"); }; },
       "oracle query: ORA-00942: table or view does not exist"},
      {"empty_result",
       [](FakeOracle& db) { db.on_query = [](const std::string&) { return fixed_rows({col("R", OracleType::RowId)}, {}); }; },
       "empty: query returned 0 records and no schema is declared to type an empty result"},
      {"unreadable_cell",
       [](FakeOracle& db) {
         db.on_query = [](const std::string&) {
           // The first row reads well and the second holds the bad LOB, so the failure comes in
           // the middle of the stream. The message counts columns from 1 and adds the name: DOC is
           // column 2.
           return fixed_rows({col("R", OracleType::RowId), col("DOC", OracleType::Clob)},
                             {{ctext("AAA"), cclob("fine")}, {ctext("AAB"), cbad("ORA-22922: nonexistent LOB value")}});
         };
       },
       "oracle row: column 2 (DOC): ORA-22922: nonexistent LOB value"},
  };
  for (const Case& c : cases) {
    // A fresh run per case keeps the hooks, the session counts and the database of one failure
    // from leaking into the next.
    OracleSourceRun r;
    c.script(*r.db);
    auto done = r.run(ora_settings("empty"));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_EQ(done.error().message(), c.error) << c.name;
    // The session must be closed on the failing roads too, including the one where the logon
    // itself was refused.
    EXPECT_EQ(r.db->logons(), r.db->logoffs()) << c.name;
  }
}

// ---- The Parquet fast path ----

FakeResult ora_typed_result() {
  // Every column here has a type that can be fixed from its description alone, for example
  // NUMBER(10,2) as DECIMAL(10,2), so nothing has to be carried as text. The second row is NULL in
  // all columns but ID, which exercises the null handling of each kind. The last timestamp
  // argument is in nanoseconds: 250'000'000 comes back as .25 seconds.
  return fixed_rows({col("ID", OracleType::Number, 10, 0), col("AMOUNT", OracleType::Number, 10, 2),
                     col("NAME", OracleType::Varchar2), col("RATIO", OracleType::BinaryDouble),
                     col("AT", OracleType::Timestamp), col("BIN", OracleType::Raw), col("SMALL", OracleType::BinaryFloat)},
                    {{cnum("1"), cnum("12.5"), ctext("Zoë"), cf64(0.25), cts(2024, 5, 1, 10, 20, 30, 250'000'000),
                      craw("\x01\x02"), cf32(1.5f)},
                     {cnum("2"), cnull(), cnull(), cnull(), cnull(), cnull(), cnull()}});
}

TEST(OracleSourceFastPath, PinnedTypesLandAsATableAndTheFileGoes) {
  OracleSourceRun r;
  EnvOverride timing("SORBEL_ORACLE_TRACE_TIMING", "1");
  r.db->on_query = [](const std::string&) { return ora_typed_result(); };
  // The slash makes the relation name unusable as it stands in a file name. It stays "a/b" inside
  // DuckDB, where it has to be quoted, and becomes "a_b" in the name of the Parquet file.
  OracleSourceSettings s = ora_settings("a/b");
  // Without the lazy view the rows are copied into a real table, so the intermediate Parquet file
  // has no reader left and must be removed.
  s.lazy_view = false;
  auto done = r.run(s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: 2 rows into a/b");
  EXPECT_EQ(r.stage.rows("SELECT \"ID\", \"AMOUNT\", typeof(\"AMOUNT\") AS t, \"NAME\", \"RATIO\", \"AT\"::VARCHAR AS at, "
                         "hex(\"BIN\") AS bin, \"SMALL\" FROM \"a/b\" ORDER BY \"ID\""),
            Json::parse(R"j([{"ID":1,"AMOUNT":12.5,"t":"DECIMAL(10,2)","NAME":"Zoë","RATIO":0.25,"at":"2024-05-01 10:20:30.25","bin":"0102","SMALL":1.5},
                            {"ID":2,"AMOUNT":null,"t":"DECIMAL(10,2)","NAME":null,"RATIO":null,"at":null,"bin":null,"SMALL":null}])j"));
  // The row check above would pass for a view as well; only the catalog tells a copied table from
  // a view over the file.
  EXPECT_EQ(r.stage.rows("SELECT table_type FROM information_schema.tables WHERE table_name = 'a/b'"),
            Json::parse(R"j([{"table_type":"BASE TABLE"}])j"));
  EXPECT_FALSE(fs::exists(fs::path(r.stage.database()).parent_path() / "run.duckdb.oraarrow-a_b.parquet"));
  const std::string trace = r.trace();
  EXPECT_NE(trace.find("arrow fast path: all column types pinned"), std::string::npos) << trace;
  EXPECT_NE(trace.find("parquet written: 2 rows, 7 cols"), std::string::npos);
  EXPECT_NE(trace.find("timing: oracle fetch "), std::string::npos);
  EXPECT_NE(trace.find("materialized into duckdb"), std::string::npos);
  // The export read in a session of its own, with the session formats set.
  EXPECT_EQ(r.db->logons(), 2);
  EXPECT_EQ(r.db->logons(), r.db->logoffs());
}

// On this path the types come from the column descriptions and not from the values, so zero rows
// are a valid result. The row path has nothing to type an empty result by and reports an error
// instead, as the empty_result case shows.
TEST(OracleSourceFastPath, AnEmptyResultStillLandsItsTypedColumns) {
  OracleSourceRun r;
  r.db->on_query = [](const std::string&) { return fixed_rows(ora_typed_result().columns, {}); };
  auto done = r.run(ora_settings("none"));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: 0 rows into none");
  // The aggregate returns one row even from an empty table, and typeof reports the static type of
  // its NULL, so the declared type can be checked with no data present.
  EXPECT_EQ(r.stage.rows("SELECT count(*) AS n, typeof(any_value(\"AMOUNT\")) AS t FROM none"),
            Json::parse(R"j([{"n":0,"t":"DECIMAL(10,2)"}])j"));
}

// A NUMBER whose description does not settle precision and scale is first written as text, then
// typed from the values found. The type must hold each value exactly where a DECIMAL can.
TEST(OracleSourceFastPath, TextCarriedNumbersAreTypedAfterTheWriteWithoutLosingAFraction) {
  OracleSourceRun r;
  r.db->on_query = [](const std::string&) {
    // Each column stands for one outcome. DECS holds 0.25 and -12.5: at most two digits before the
    // point and two after give DECIMAL(4,2). HALF holds only .5, and its missing leading zero
    // still counts as a digit, hence DECIMAL(2,1). The exponent in EXP leads to DOUBLE, and NONE,
    // which has only NULLs, falls back to BIGINT.
    return fixed_rows({col("INTS", OracleType::Number), col("DECS", OracleType::Number), col("HALF", OracleType::Number),
                       col("EXP", OracleType::Float, 126, -127), col("NONE", OracleType::Number, 38, -2)},
                      {{cnum("12"), cnum("0.25"), cnum(".5"), cnum("1.5E+40"), cnull()},
                       {cnum("-7"), cnum("-12.5"), cnum(".5"), cnum("2"), cnull()},
                       {cnull(), cnull(), cnull(), cnull(), cnull()}});
  };
  auto done = r.run(ora_settings("nums"));
  ASSERT_TRUE(done) << done.error().display();
  // The sums prove the values and not just the types: 12 - 7 = 5 and 0.25 - 12.5 = -12.25.
  // Grouping by the type names gives a single row, because a column has one type throughout.
  EXPECT_EQ(r.stage.rows("SELECT typeof(\"INTS\") AS i, typeof(\"DECS\") AS d, typeof(\"HALF\") AS h, typeof(\"EXP\") AS e, "
                         "typeof(\"NONE\") AS n, sum(\"INTS\") AS si, sum(\"DECS\") AS sd, max(\"HALF\") AS mh FROM nums "
                         "GROUP BY ALL"),
            Json::parse(R"j([{"i":"BIGINT","d":"DECIMAL(4,2)","h":"DECIMAL(2,1)","e":"DOUBLE","n":"BIGINT","si":5,"sd":-12.25,"mh":0.5}])j"));
  const std::string trace = r.trace();
  EXPECT_NE(trace.find("arrow fast path: 5 column(s) carried as text and typed after the write"), std::string::npos) << trace;
  EXPECT_NE(trace.find("typed 5 text-carried NUMBER column(s)"), std::string::npos);
  EXPECT_NE(trace.find("exposed as lazy read_parquet view"), std::string::npos);
  EXPECT_EQ(trace.find("measured"), std::string::npos);  // no shortcut: nothing is measured on the source
  // The view reads this file on every query, so it has to outlive the stage.
  EXPECT_TRUE(fs::exists(fs::path(r.stage.database()).parent_path() / "run.duckdb.oraarrow-nums.parquet"));
}

// When all types are pinned, the source can write the sink's file in its one and only pass, and
// the relation then reads from that file. The sink's compression must be honoured, since no later
// step rewrites the file.
TEST(OracleSourceFastPath, TheSinksFileIsWrittenDirectlyWithItsCompression) {
  OracleSourceRun r;
  r.db->on_query = [](const std::string&) { return ora_typed_result(); };
  // Nothing in the test creates the "out" folder, so the write must also work when the target's
  // parent folder is not there yet.
  const fs::path target = fs::path(r.stage.database()).parent_path() / "out" / "orders.parquet";
  ParquetSinkShortcut shortcut{target.string(), false, std::string("snappy")};
  auto done = r.run(ora_settings("orders"), &shortcut);
  ASSERT_TRUE(done) << done.error().display();
  // `written` is how the stage answers the caller: true means that the sink's file is complete and
  // the sink has no work left.
  EXPECT_TRUE(shortcut.written);
  EXPECT_EQ(r.stage.rows("SELECT DISTINCT compression FROM parquet_metadata('" + target.string() + "')"),
            Json::parse(R"j([{"compression":"SNAPPY"}])j"));
  EXPECT_EQ(r.stage.rows("SELECT count(*) AS n FROM orders"), Json::parse(R"j([{"n":2}])j"));
  EXPECT_NE(r.trace().find("wrote the sink's parquet directly; skipping the second pass"), std::string::npos);
  // A leftover intermediate file would mean that the rows had been written twice.
  EXPECT_FALSE(fs::exists(fs::path(r.stage.database()).parent_path() / "run.duckdb.oraarrow-orders.parquet"));
}

FakeResult ora_measured(const std::string& sql) {
  const std::vector<OracleColumn> columns = {col("AMOUNT", OracleType::Number), col("ZERO", OracleType::Number),
                                             col("EXP", OracleType::Number), col("WIDE", OracleType::Number),
                                             col("EMPTY", OracleType::Number)};
  // Twenty digits on each side of the point make 40, two more than a DECIMAL can hold, so this
  // column has no exact numeric type and has to stay text.
  const std::string wide = std::string(20, '9') + "." + std::string(20, '1');
  std::vector<std::vector<FakeCell>> rows = {{cnum("12"), cnum("0"), cnum("1.5E+40"), cnum(wide), cnull()},
                                             {cnum("-3.25"), cnum("0"), cnum("2"), cnum("1"), cnull()},
                                             {cnull(), cnum("0"), cnull(), cnull(), cnull()}};
  (void)sql;  // the measuring query and the export read the same rows
  return fixed_rows(columns, rows);
}

// A sink's file cannot be retyped after the write without a second pass, so the ambiguous columns
// are measured by a query of their own and the export then runs with fixed types.
TEST(OracleSourceFastPath, WithASinkTextCarriedNumbersAreMeasuredFirst) {
  OracleSourceRun r;
  std::vector<std::string> measured_sql;
  r.db->on_query = [&](const std::string& sql) {
    // The measuring query names its columns while the export selects with a star, so the prefix
    // tells the two apart.
    if (sql.starts_with("SELECT \"AMOUNT\"")) measured_sql.push_back(sql);
    return ora_measured(sql);
  };
  const fs::path target = fs::path(r.stage.database()).parent_path() / "m.parquet";
  // With no compression given, the file must come out as ZSTD, which is checked below.
  ParquetSinkShortcut shortcut{target.string(), false, std::nullopt};
  auto done = r.run(ora_settings("m"), &shortcut);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(shortcut.written);
  // One statement measures all five columns. A query per column would scan the source five times.
  ASSERT_EQ(measured_sql.size(), 1u);
  EXPECT_EQ(measured_sql[0], "SELECT \"AMOUNT\", \"ZERO\", \"EXP\", \"WIDE\", \"EMPTY\" FROM (SELECT * FROM \"T\")");
  // AMOUNT holds 12 and -3.25, so two digits before the point and two after give DECIMAL(4,2). EXP
  // stays VARCHAR here, whereas typing after the write turns such a column into DOUBLE. EMPTY has
  // only NULLs and becomes BIGINT.
  EXPECT_EQ(r.stage.rows("SELECT typeof(\"AMOUNT\") AS a, typeof(\"ZERO\") AS z, typeof(\"EXP\") AS e, typeof(\"WIDE\") AS w, "
                         "typeof(\"EMPTY\") AS n FROM m LIMIT 1"),
            Json::parse(R"j([{"a":"DECIMAL(4,2)","z":"BIGINT","e":"VARCHAR","w":"VARCHAR","n":"BIGINT"}])j"));
  EXPECT_EQ(r.stage.rows("SELECT DISTINCT compression FROM parquet_metadata('" + target.string() + "')"),
            Json::parse(R"j([{"compression":"ZSTD"}])j"));
  const std::string trace = r.trace();
  // Columns are counted from 1 in these lines, so column 3 is EXP and column 4 is WIDE.
  EXPECT_NE(trace.find("column 3 stays text: a value is not plain decimal"), std::string::npos) << trace;
  EXPECT_NE(trace.find("column 4 stays text: needs 40 digits, DECIMAL holds 38"), std::string::npos);
  EXPECT_NE(trace.find("measured 5 ambiguous column(s) in "), std::string::npos);
  EXPECT_NE(trace.find("; typed before the write (1 held only NULLs)"), std::string::npos);
  // Columns that stay text count as pinned as well: VARCHAR is then their final type, and no
  // typing step follows the write.
  EXPECT_NE(trace.find("arrow fast path: all column types pinned"), std::string::npos);
}

TEST(OracleSourceFastPath, WithoutAReadOnlySessionNothingIsMeasuredAndTheSinkWritesItself) {
  OracleSourceRun r;
  r.db->on_execute = [](const std::string& sql, const std::vector<std::string>&) -> std::optional<std::string> {
    // Only this one statement is refused. The measuring depends on the read-only transaction, so
    // its refusal must switch the measuring off and not fail the run.
    if (sql == "SET TRANSACTION READ ONLY") return "ORA-01453: SET TRANSACTION must be first statement of transaction";
    return std::nullopt;
  };
  r.db->on_query = ora_measured;
  const fs::path target = fs::path(r.stage.database()).parent_path() / "m.parquet";
  ParquetSinkShortcut shortcut{target.string(), false, std::nullopt};
  auto done = r.run(ora_settings("m"), &shortcut);
  ASSERT_TRUE(done) << done.error().display();
  // The types are now found after the write, which is too late for the sink's file. The flag stays
  // false and the target is not created, which leaves the sink to write it.
  EXPECT_FALSE(shortcut.written);
  EXPECT_FALSE(fs::exists(target));
  const std::string trace = r.trace();
  EXPECT_NE(trace.find("read-only transaction unavailable: ORA-01453"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("measured"), std::string::npos);
  EXPECT_NE(trace.find("arrow fast path: 5 column(s) carried as text and typed after the write"), std::string::npos);
}

// Measured types are a promise about rows that are read again later. If the data has changed in
// between, rounding 1.55 to 1.6 would corrupt it silently, so the stage has to fail.
TEST(OracleSourceFastPath, AValueThatNoLongerFitsTheMeasuredTypeFailsInsteadOfBeingCut) {
  OracleSourceRun r;
  const std::vector<OracleColumn> columns = {col("AMOUNT", OracleType::Number)};
  r.db->on_query = [&](const std::string& sql) {
    // The measuring pass sees one fraction digit; by the time the export reads, a second came.
    if (sql.starts_with("SELECT \"AMOUNT\" FROM")) return fixed_rows(columns, {{cnum("1.5")}});
    return fixed_rows(columns, {{cnum("1.5")}, {cnum("1.55")}});
  };
  ParquetSinkShortcut shortcut{(fs::path(r.stage.database()).parent_path() / "x.parquet").string(), false, std::nullopt};
  auto done = r.run(ora_settings("x"), &shortcut);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "oracle: column 1 value '1.55' does not fit the declared DECIMAL scale 1");
  // The failed export must not claim the sink's file, or the caller would take an incomplete file
  // for a finished one.
  EXPECT_FALSE(shortcut.written);
}

// The outcome depends on the machine: the test holds only where libclntsh.so cannot be loaded.
TEST(OracleSourceFastPath, AMissingClientLibraryFailsTheHelpersExportClearly) {
  // The export job as the run runs it: in the Arrow writer helper, which loads libclntsh.so.
  DatabaseStageRun stage;
  ArrowWriterPlaces places;
  places.work_dir = fs::path(stage.database()).parent_path();
  // The helper needs the DuckDB library as well, and the test expects it beside the duckdb
  // program.
  places.duckdb_library = real_duckdb().parent_path() / "libduckdb.so";
  OracleExportJob job;
  job.user = "scott";
  // An unusual password makes the last check reliable: the text cannot turn up in the error
  // message by coincidence.
  job.password = "tiger-77";
  job.connect = "db:1521/ORCL";
  job.sql = "SELECT 1 FROM dual";
  job.fields = {{"X", OracleArrowKind::Int64}};
  job.output = (places.work_dir / "x.parquet").string();
  auto done = run_oracle_export_in_helper(job, OracleExportContext{places, {}});
  ASSERT_FALSE(done);
  // A client library that will not load is reported under the connect step, since no session could
  // be opened.
  EXPECT_EQ(done.error().step, OracleJobStep::Connect);
  EXPECT_NE(done.error().error.message().find("Oracle client support could not be loaded: libclntsh.so"), std::string::npos)
      << done.error().error.message();
  EXPECT_EQ(done.error().error.message().find("tiger-77"), std::string::npos);
}

// The run loop lends an Oracle source its Parquet sink's file only when the source writes one
// file that nobody else reads.
TEST(OracleSourceFastPath, TheRunLendsTheSinksFileToASingleSessionSourceReadOnce) {
  // Compiles one node with the real node compiler. `counts` says how many stages read each
  // relation, and `input` is left out for a source.
  auto stage_of = [](const char* id, const char* component, const char* props, std::optional<std::string> input,
                     std::map<std::string, std::uint64_t> counts) {
    PipelineNode node;
    node.id = id;
    node.data.label = id;
    node.data.componentId = component;
    node.data.properties = JsonValue(Json::parse(props));
    NodeInputs inputs;
    if (input) inputs["main"] = {*input};
    auto stage = compile_node_stage(node, component, inputs, counts, {}, {});
    // EXPECT is used because ASSERT_TRUE returns without a value, which does not compile in a
    // lambda that returns a stage.
    EXPECT_TRUE(stage) << stage.error().display();
    return *stage;
  };
  const char* sink = R"({"path":"out/orders.parquet","compression":"snappy"})";
  auto table = build_oracle_handoff({stage_of("src", "src.oracle", R"({"connect":"c","user":"u","tableName":"T"})",
                                              std::nullopt, {{"src", 1}}),
                                     stage_of("out", "snk.parquet", sink, "src", {})});
  ASSERT_EQ(table.size(), 1u);
  // The entry is filed under the source's id and names the sink it writes for, with the path and
  // compression exactly as the sink's properties give them.
  EXPECT_EQ(table["src"].sink_node, "out");
  EXPECT_EQ(table["src"].path, "out/orders.parquet");
  EXPECT_EQ(table["src"].compression, "snappy");

  // Bands write files of their own; a degree without a split column still reads with one session.
  EXPECT_TRUE(build_oracle_handoff({stage_of("src", "src.oracle",
                                             R"({"connect":"c","user":"u","tableName":"T","parallelColumn":"ID","parallelDegree":4})",
                                             std::nullopt, {}),
                                    stage_of("out", "snk.parquet", sink, "src", {})})
                  .empty());
  // The reader counts are empty here as in the case above, yet the file is lent. So it is the
  // split column, and not the missing count, that withholds it there.
  EXPECT_EQ(build_oracle_handoff({stage_of("src", "src.oracle", R"({"connect":"c","user":"u","tableName":"T","parallelDegree":4})",
                                           std::nullopt, {}),
                                  stage_of("out", "snk.parquet", sink, "src", {})})
                .size(),
            1u);
  // A relation read by two stages is a table of its own.
  EXPECT_TRUE(build_oracle_handoff({stage_of("src", "src.oracle", R"({"connect":"c","user":"u","tableName":"T"})",
                                             std::nullopt, {{"src", 2}}),
                                    stage_of("out", "snk.parquet", sink, "src", {})})
                  .empty());
}

// ---- The parallel split read ----

TEST(OracleSplit, BandPredicatesCoverEveryValueOnce) {
  // Bounds are pasted into SQL as literals. Whole numbers print without a fraction, large ones
  // such as 1e21 in full digits and not with an exponent, and dates as a day count added to
  // 1970-01-01.
  EXPECT_EQ(oracle_band_bound(false, 10), "10");
  EXPECT_EQ(oracle_band_bound(false, 2.5), "2.5");
  EXPECT_EQ(oracle_band_bound(false, 1e21), "1000000000000000000000");
  EXPECT_EQ(oracle_band_bound(true, 19000.5), "(DATE '1970-01-01' + 19000.5)");
  // From 0 to 100 in four bands the width is 25, with cuts at 25, 50 and 75. The first band has no
  // lower bound and also takes the NULLs, and the last has no upper bound, so a value outside the
  // measured range still falls into exactly one band.
  EXPECT_EQ(oracle_band_predicates("\"ID\"", false, 0, 100, 4),
            (std::vector<std::string>{"\"ID\" < 25 OR \"ID\" IS NULL", "\"ID\" >= 25 AND \"ID\" < 50",
                                      "\"ID\" >= 50 AND \"ID\" < 75", "\"ID\" >= 75"}));
  EXPECT_EQ(oracle_band_predicates("\"D\"", true, 19000, 19001, 2),
            (std::vector<std::string>{"\"D\" < (DATE '1970-01-01' + 19000.5) OR \"D\" IS NULL",
                                      "\"D\" >= (DATE '1970-01-01' + 19000.5)"}));
  // The band number is padded to two digits, and characters unfit for a file name become
  // underscores. In the next check "ä" gives one underscore although it takes two bytes in UTF-8.
  EXPECT_EQ(oracle_parquet_path("/r/x.duckdb", "Orders 2024", 3), fs::path("/r/x.duckdb.oraarrow-Orders_2024-p03.parquet"));
  EXPECT_EQ(oracle_parquet_path("/r/x.duckdb", "ä/b"), fs::path("/r/x.duckdb.oraarrow-__b.parquet"));
}

// The value a band predicate of oracle_band_predicates admits, for the fake's band queries.
bool ora_band_admits(const std::string& sql, std::optional<double> v) {
  // The band's condition follows the last WHERE, so a WHERE inside the wrapped query would not be
  // mistaken for it. The 7 skips " WHERE " itself.
  const std::string p = sql.substr(sql.rfind(" WHERE ") + 7);
  // std::stod stops at the first character that is not part of a number, so the text after the
  // bound does no harm. It throws on a date bound, which starts with a parenthesis; this helper is
  // for numeric bands only.
  auto number_after = [&](const std::string& marker) { return std::stod(p.substr(p.find(marker) + marker.size())); };
  // The first band has to be recognised before NULL is turned away below, because it is the only
  // one that admits NULL. In SQL a comparison with NULL is not true, so the other bands drop it.
  if (p.find(" IS NULL") != std::string::npos) return !v || *v < number_after("< ");
  if (!v) return false;
  if (p.find(" AND ") != std::string::npos) return *v >= number_after(">= ") && *v < number_after("< ");
  return *v >= number_after(">= ");
}

// A table of ids 0..99 and one NULL id, split on ID.
void ora_split_script(FakeOracle& db, bool flashback_readable) {
  // The flag is captured by value because the hook runs long after this function has returned.
  // Queries are told apart by their text, and the two SCN sources give different numbers, 555 and
  // 777, so a test can see which one was used.
  db.on_query = [flashback_readable](const std::string& sql) {
    const std::vector<OracleColumn> one = {col("ID", OracleType::Number, 10, 0)};
    if (sql.starts_with("SELECT DBMS_FLASHBACK")) {
      if (!flashback_readable) {
        FakeResult r;
        r.prepare_error = "ORA-00904: \"DBMS_FLASHBACK\".\"GET_SYSTEM_CHANGE_NUMBER\": invalid identifier";
        return r;
      }
      return fixed_rows({col("SCN", OracleType::Number)}, {{cnum("555")}});
    }
    if (sql.starts_with("SELECT CURRENT_SCN")) return fixed_rows({col("SCN", OracleType::Number)}, {{cnum("777")}});
    // This query asks only for the column descriptions, so it gets columns and no rows.
    if (sql.find("WHERE 1=0") != std::string::npos) return fixed_rows(one, {});
    if (sql.starts_with("SELECT MIN(")) return fixed_rows({col("A", OracleType::Number), col("B", OracleType::Number)}, {{cnum("0"), cnum("99")}});
    std::vector<std::vector<FakeCell>> rows;
    // Index -1 stands for the NULL id, which makes 101 rows. Only band queries are filtered; the
    // plain query of a single session gets all of them.
    for (int i = -1; i < 100; ++i) {
      const std::optional<double> v = i < 0 ? std::nullopt : std::optional<double>(i);
      if (sql.starts_with("SELECT * FROM (") && !ora_band_admits(sql, v)) continue;
      rows.push_back({i < 0 ? cnull() : cnum(std::to_string(i))});
    }
    return fixed_rows(one, rows);
  };
}

TEST(OracleSplit, BandsReadOneSnapshotIntoTheirOwnFiles) {
  OracleSourceRun r;
  ora_split_script(*r.db, false);  // no EXECUTE on DBMS_FLASHBACK's reader: V$DATABASE gives the SCN
  // The trailing semicolons and blanks have to go before the query is wrapped in parentheses, or
  // each band would be a syntax error. The band check below looks for the trimmed text.
  OracleSourceSettings s = ora_settings("orders", "SELECT * FROM \"T\" ;; ");
  // Blanks around the name are dropped and the case is ignored: the band predicates use the real
  // column name "ID".
  s.parallel_column = " id ";
  s.parallel_degree = 12;
  auto done = r.run(s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "oracle: 101 rows into orders");
  // Three counts rule out the ways a split can go wrong: 101 rows means the NULL row came exactly
  // once, and 100 ids that are all distinct means no id was lost or read by two bands.
  EXPECT_EQ(r.stage.rows("SELECT count(*) AS n, count(\"ID\") AS ids, count(DISTINCT \"ID\") AS d FROM orders"),
            Json::parse(R"j([{"n":101,"ids":100,"d":100}])j"));
  const fs::path folder = fs::path(r.stage.database()).parent_path();
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(fs::exists(folder / fmt::format("run.duckdb.oraarrow-orders-p{:02}.parquet", i))) << i;  // a view reads them
  int pinned = 0;
  // Each band has a session of its own, so each must be moved to the same SCN. One session left
  // out would read newer data than the others.
  for (const auto& e : r.db->executed())
    if (e.sql == "BEGIN DBMS_FLASHBACK.ENABLE_AT_SYSTEM_CHANGE_NUMBER(:1); END;") {
      EXPECT_EQ(e.binds, std::vector<std::string>{"777"});
      ++pinned;
    }
  EXPECT_EQ(pinned, 12);
  int bands = 0;
  for (const std::string& sql : r.db->prepared())
    if (sql.starts_with("SELECT * FROM (SELECT * FROM \"T\") WHERE \"ID\"")) ++bands;
  EXPECT_EQ(bands, 12);
  const std::string trace = r.trace();
  EXPECT_NE(trace.find("parallel read: 12 sessions split on id at SCN 777"), std::string::npos) << trace;
  EXPECT_NE(trace.find("parallel read done: 101 rows across 12 bands"), std::string::npos);
  EXPECT_EQ(r.db->logons(), r.db->logoffs());
}

TEST(OracleSplit, AFailedBandFailsTheStageAndLeavesNoBandFiles) {
  OracleSourceRun r;
  ora_split_script(*r.db, true);
  // The base script is copied first, because the assignment below replaces the hook and the new
  // one calls the old one for everything it does not handle.
  auto split = r.db->on_query;
  r.db->on_query = [split](const std::string& sql) {
    // With ids 0 to 99 and four bands the width is 24.75, so the third band starts at 49.5. Only
    // that one fails; the other three can finish their files.
    if (sql.find("\"ID\" >= 49.5 AND") != std::string::npos) return failing_query("ORA-01555: snapshot too old");
    return split(sql);
  };
  OracleSourceSettings s = ora_settings("orders");
  s.parallel_column = "ID";
  s.parallel_degree = 4;
  s.lazy_view = false;
  auto done = r.run(s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "oracle parallel read: query: ORA-01555: snapshot too old");
  // The files of the bands that succeeded must go too, since no relation will ever read them.
  for (const auto& e : fs::directory_iterator(fs::path(r.stage.database()).parent_path()))
    EXPECT_EQ(e.path().filename().string().find("oraarrow"), std::string::npos) << e.path();
}

// A split is an optimisation, so a reason not to split must never fail the stage: it says why in
// the trace and reads everything with one session.
TEST(OracleSplit, DeclinedSplitsReadWithOneSession) {
  struct Case {
    const char* name;
    const char* column;
    std::function<void(FakeOracle&)> script;
    const char* trace;  // null: no parallel trace at all
  };
  // Builds a script in which only the answer to the MIN and MAX query changes. A null pointer
  // becomes a NULL cell, as Oracle returns for a column without values.
  auto range = [](const char* low, const char* high) {
    return [low, high](FakeOracle& db) {
      ora_split_script(db, true);
      auto split = db.on_query;
      db.on_query = [split, low, high](const std::string& sql) {
        if (sql.starts_with("SELECT MIN("))
          return fixed_rows({col("A", OracleType::Number), col("B", OracleType::Number)},
                            {{low ? cnum(low) : cnull(), high ? cnum(high) : cnull()}});
        return split(sql);
      };
    };
  };
  const Case cases[] = {
      {"not_plain", "ORDER-DATE", [](FakeOracle& db) { ora_split_script(db, true); },
       "parallel read declined: ORDER-DATE is not a plain column name"},
      {"blank", "  ", [](FakeOracle& db) { ora_split_script(db, true); }, nullptr},
      {"no_scn", "ID",
       [](FakeOracle& db) {
         ora_split_script(db, false);
         auto split = db.on_query;
         db.on_query = [split](const std::string& sql) {
           // The base script already refuses the flashback reader; refusing CURRENT_SCN as well
           // leaves no way to pin the sessions to one snapshot.
           if (sql.starts_with("SELECT CURRENT_SCN")) return failing_query("ORA-00942: table or view does not exist");
           return split(sql);
         };
       },
       "parallel read declined: cannot pin a read SCN (needs EXECUTE on DBMS_FLASHBACK or SELECT on V_$DATABASE)"},
      {"all_null", "ID", range(nullptr, nullptr), "parallel read declined: split column is entirely NULL"},
      {"single_value", "ID", range("4", "4"), "parallel read declined: split column holds a single value"},
  };
  for (const Case& c : cases) {
    OracleSourceRun r;
    c.script(*r.db);
    OracleSourceSettings s = ora_settings("orders");
    s.parallel_column = c.column;
    s.parallel_degree = 4;
    auto done = r.run(s);
    ASSERT_TRUE(done) << c.name << ": " << done.error().display();
    // All 101 rows must arrive, the NULL id included, whatever the reason for declining was.
    EXPECT_EQ(r.stage.rows("SELECT count(*) AS n FROM orders"), Json::parse(R"j([{"n":101}])j")) << c.name;
    const std::string trace = r.trace();
    // A blank column name counts as no split asked for, so that case must leave no parallel line
    // at all, not even a declined one.
    if (c.trace) EXPECT_NE(trace.find(c.trace), std::string::npos) << c.name << "\n" << trace;
    else EXPECT_EQ(trace.find("parallel read"), std::string::npos) << c.name << "\n" << trace;
    // The colon matters: "parallel read:" opens the line of a split that runs, while a refusal
    // reads "parallel read declined:" and does not match.
    EXPECT_EQ(trace.find("parallel read:"), std::string::npos) << c.name;
  }
}

TEST(OracleSplit, ADateColumnIsRangedInDaysAndBandedWithDateBounds) {
  OracleSourceRun r;
  ora_split_script(*r.db, true);
  auto split = r.db->on_query;
  std::vector<std::string> seen;
  r.db->on_query = [&, split](const std::string& sql) {
    seen.push_back(sql);
    if (sql.find("WHERE 1=0") != std::string::npos) return fixed_rows({col("D", OracleType::Date)}, {});
    // Dates are ranged as day numbers, so the limits come back as plain NUMBERs. 19000 is
    // 2022-01-08, the date in the rows below.
    if (sql.starts_with("SELECT MIN("))
      return fixed_rows({col("A", OracleType::Number), col("B", OracleType::Number)}, {{cnum("19000"), cnum("19001")}});
    // These queries are answered here because the base script can read only numeric bounds out of
    // a band. Both bands return the same row, so the test checks the SQL and not the row count.
    if (sql.starts_with("SELECT * FROM (") || sql == "SELECT * FROM \"T\"")
      return fixed_rows({col("D", OracleType::Date)}, {{cts(2022, 1, 8)}});
    return split(sql);
  };
  OracleSourceSettings s = ora_settings("days");
  s.parallel_column = "d";
  s.parallel_degree = 2;
  auto done = r.run(s);
  ASSERT_TRUE(done) << done.error().display();
  // The range query converts the column to days since 1970-01-01 and uses the real name "D",
  // although the setting says "d".
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "SELECT MIN((CAST(\"D\" AS DATE) - DATE '1970-01-01')), MAX((CAST(\"D\" AS DATE) - DATE '1970-01-01')) "
                      "FROM (SELECT * FROM \"T\")"),
            seen.end());
  // One day split in two puts the cut at 19000.5, which is noon. The bound is date arithmetic, so
  // the column itself is compared without a conversion.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "SELECT * FROM (SELECT * FROM \"T\") WHERE \"D\" >= (DATE '1970-01-01' + 19000.5)"),
            seen.end());
}

}  // namespace
}  // namespace sorbel
