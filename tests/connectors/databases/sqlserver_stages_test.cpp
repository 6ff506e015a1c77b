// The SQL Server and Synapse sink and source against a loopback TDS server (tds_fake.h): no SQL
// Server can run here, so a fake answers FreeTDS's pre-login, login and batches and records the
// statements the stages send. The conversions and the settings handed to FreeTDS are checked as
// tables.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/connectors/databases/sqlserver/connection.h"
#include "engine/connectors/databases/sqlserver/sink.h"
#include "engine/connectors/databases/sqlserver/source.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/connectors/databases/tds_fake.h"
#include "tests/support/hung_peer.h"

namespace sorbel {
namespace {

using testing_support::DatabaseStageRun;
using testing_support::TdsFake;
using testing_support::TdsFakeColumn;
using testing_support::TdsFakeError;
using testing_support::TdsReply;
using testing_support::TdsType;

// The part of the settings record that sink and source share, in the snake_case names of the
// compiled record rather than those of the pipeline file. The fake offers no encryption, so
// "encrypt" has to be false for a login to succeed.
Json connection_settings(int port) {
  return Json{{"host", "127.0.0.1"}, {"port", port},          {"user", "sa"},     {"password", "pw-secret"},
              {"database", "shop"},  {"trust_cert", false}, {"encrypt", false}};
}

// A complete sink record for relation "up" and table dbo.orders, appending in batches of 1000
// rows.
Json sink_settings(int port, const Json& extra = Json::object()) {
  Json s = connection_settings(port);
  s.update(Json{{"relation", "up"},
                {"schema", "dbo"},
                {"table", "orders"},
                {"mode", "append"},
                {"conflict_columns", Json::array()},
                {"delete_value", "delete"},
                {"delete_column", nullptr},
                {"batch_size", 1000}});
  // Applied last, so a key in `extra` replaces the default: {{"batch_size", 1}} sends one row per
  // statement and leaves the rest as it is.
  s.update(extra);
  return s;
}

// "src" is both the node's id and the name of the DuckDB relation the rows land in, which the
// tests then query.
Json source_settings(int port, const std::string& query) {
  Json s = connection_settings(port);
  s["node_id"] = "src";
  s["query"] = query;
  return s;
}

// The tuples of a multi-row INSERT or MERGE ("(...), (...)").
std::size_t tuple_count(const std::string& statement) {
  // Counts the separators and adds one: "(1), (2), (3)" holds two of them and gives 3. A statement
  // without a separator counts as one tuple, and text values containing "), (" would be counted
  // too, so it suits only simple data.
  std::size_t n = 1;
  for (std::size_t at = statement.find("), ("); at != std::string::npos; at = statement.find("), (", at + 1)) ++n;
  return n;
}

// The exact texts the sink sends around a transactional write. XACT_ABORT makes SQL Server roll
// back the whole transaction on a run-time error instead of only the failing statement.
constexpr const char* kBegin = "SET XACT_ABORT ON; BEGIN TRANSACTION;";
constexpr const char* kCommit = "COMMIT TRANSACTION;";
// The server may already have ended the transaction itself after an error, and a ROLLBACK with
// none open is an error of its own, hence the test of @@TRANCOUNT.
constexpr const char* kRollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;";

// ---- the sink ----

TEST(SqlServerSink, SendsRowsInBatchesOfTheBatchSize) {
  TdsFake fake;
  DatabaseStageRun run;
  // The upper bound of range is exclusive, so this makes ids 1 to 2500, and range yields BIGINT,
  // which is the type in the CREATE TABLE below. ORDER BY fixes which rows fall into which batch.
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT i AS id, 'n' || i AS name FROM range(1, 2501) t(i) ORDER BY i"), "");
  auto r = run.call("run_sqlserver_sink", sink_settings(fake.port()), "sink");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "sqlserver: inserted 2500 rows into [shop].[dbo].[orders]");
  const auto sent = fake.batches();
  // One table creation and three INSERTs: 1000 + 1000 + 500 rows.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0],
            "IF OBJECT_ID(N'[shop].[dbo].[orders]', 'U') IS NULL CREATE TABLE [shop].[dbo].[orders] ([id] BIGINT, "
            "[name] NVARCHAR(MAX))");
  const std::size_t sizes[] = {1000, 1000, 500};
  const int firsts[] = {1, 1001, 2001};
  for (int b = 0; b < 3; ++b) {
    // Batch 0 of the rows is the second statement sent, since the table creation comes first.
    const std::string& insert = sent[static_cast<std::size_t>(b) + 1];
    EXPECT_TRUE(insert.starts_with(fmt::format("INSERT INTO [shop].[dbo].[orders] ([id], [name]) VALUES ({0}, N'n{0}'), ",
                                               firsts[b])))
        << insert.substr(0, 120);
    EXPECT_EQ(tuple_count(insert), sizes[b]);
  }
  EXPECT_TRUE(sent[3].ends_with("(2500, N'n2500')"));
  // The login carries what the settings say, and the password reaches nothing but the server.
  ASSERT_EQ(fake.logins().size(), 1u);
  EXPECT_EQ(fake.logins()[0].user, "sa");
  EXPECT_EQ(fake.logins()[0].password, "pw-secret");
  EXPECT_EQ(fake.logins()[0].database, "shop");
}

// Each column covers one rule for the type in CREATE TABLE and for the literal in INSERT. Names
// are single letters in order, so a mismatch is easy to place.
TEST(SqlServerSink, TypesTheTableAndWritesEveryValueAsALiteral) {
  TdsFake fake;
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT 1::TINYINT AS a, 2::USMALLINT AS b, 3::UINTEGER AS c, 4::UBIGINT AS d, "
                    "12.5::DECIMAL(10,2) AS e, true AS f, false AS g, 'O''Brien' AS h, [1, 2] AS i, {'k': 1} AS j, "
                    "DATE '2024-05-01' AS k, TIMESTAMP '2024-05-01 10:00:00' AS l, 1.5::DOUBLE AS m, NULL::VARCHAR AS n"),
            "");
  auto r = run.call("run_sqlserver_sink", sink_settings(fake.port()), "sink");
  ASSERT_TRUE(r) << r.error().display();
  const auto sent = fake.batches();
  ASSERT_EQ(sent.size(), 2u);
  // DuckDB's TINYINT is signed while SQL Server's holds 0 to 255, so a becomes SMALLINT. The
  // largest UBIGINT has 20 digits, hence DECIMAL(20,0) for d. The list i and the struct j have no
  // counterpart and become text.
  EXPECT_EQ(sent[0],
            "IF OBJECT_ID(N'[shop].[dbo].[orders]', 'U') IS NULL CREATE TABLE [shop].[dbo].[orders] ([a] SMALLINT, "
            "[b] SMALLINT, [c] INT, [d] DECIMAL(20,0), [e] DECIMAL(10,2), [f] BIT, [g] BIT, [h] NVARCHAR(MAX), "
            "[i] NVARCHAR(MAX), [j] NVARCHAR(MAX), [k] DATE, [l] DATETIME2, [m] FLOAT, [n] NVARCHAR(MAX))");
  // Numbers stand bare, booleans become 1 and 0, and dates, lists and structs are quoted; lists
  // and structs are written as JSON. A quote inside text is doubled, and NULL stays a bare keyword
  // rather than the text 'NULL'.
  EXPECT_EQ(sent[1],
            "INSERT INTO [shop].[dbo].[orders] ([a], [b], [c], [d], [e], [f], [g], [h], [i], [j], [k], [l], [m], [n]) "
            "VALUES (1, 2, 3, 4, 12.5, 1, 0, N'O''Brien', N'[1,2]', N'{\"k\":1}', N'2024-05-01', "
            "N'2024-05-01 10:00:00', 1.5, NULL)");
}

// `empties` says whether the mode clears the table first, which also brings the transaction with
// it.
struct SqlServerModeCase {
  const char* name;
  const char* mode;
  bool empties;
};

class SqlServerSinkMode : public testing::TestWithParam<SqlServerModeCase> {};

// "overwrite" empties the table like "truncate" (otherwise every run would append the rows
// again), and both do it inside the transaction of the insert, so a refused insert keeps the
// old rows. "append" commits batch by batch.
TEST_P(SqlServerSinkMode, Statements) {
  TdsFake fake;
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT 1::INTEGER AS id"), "");
  // The table name holds both characters that need care, a closing bracket and a single quote.
  auto r = run.call("run_sqlserver_sink", sink_settings(fake.port(), {{"mode", GetParam().mode}, {"table", "o]r'd"}}),
                    "sink");
  ASSERT_TRUE(r) << r.error().display();
  // The name is escaped twice in OBJECT_ID: "]" is doubled for the bracketed name, then "'" for
  // the string literal around it. Used directly as an identifier, only the bracket is doubled.
  const std::string create =
      "IF OBJECT_ID(N'[shop].[dbo].[o]]r''d]', 'U') IS NULL CREATE TABLE [shop].[dbo].[o]]r'd] ([id] INT)";
  const std::string insert = "INSERT INTO [shop].[dbo].[o]]r'd] ([id]) VALUES (1)";
  std::vector<std::string> expected{create, insert};
  // CREATE goes out before the transaction begins, so a rollback would not undo it. TRUNCATE TABLE
  // can be rolled back in SQL Server, which is why it can stand between BEGIN and the INSERT.
  if (GetParam().empties) expected = {create, kBegin, "TRUNCATE TABLE [shop].[dbo].[o]]r'd]", insert, kCommit};
  EXPECT_EQ(fake.batches(), expected);
}

// Modes are compared exactly: "Overwrite" with a capital is not "overwrite" and leaves the
// existing rows in place, like append.
INSTANTIATE_TEST_SUITE_P(Modes, SqlServerSinkMode,
                         testing::Values(SqlServerModeCase{"append", "append", false}, SqlServerModeCase{"overwrite", "overwrite", true},
                                         SqlServerModeCase{"truncate", "truncate", true}, SqlServerModeCase{"other_text", "Overwrite", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers a row to delete and one whose delete column is NULL. The count in the message is that of
// the rows sent, so the row marked for deletion is included in the 2.
TEST(SqlServerSink, MergesWithADeleteColumnInOneTransaction) {
  TdsFake fake;
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'Ada', 'gone'), (2, 'Bob', NULL)) v(id, name, op) "
                    "ORDER BY id"),
            "");
  auto r = run.call("run_sqlserver_sink",
                    sink_settings(fake.port(), {{"mode", "upsert"},
                                                {"conflict_columns", {"id"}},
                                                {"delete_column", "op"},
                                                {"delete_value", "gone"}}),
                    "sink");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "sqlserver: merged 2 rows into [shop].[dbo].[orders]");
  // The delete column travels in the source s but is neither created in the table nor updated or
  // inserted. The DELETE branch comes first, because only the first matching branch applies to a
  // row. The last condition keeps a marked row without a match from being inserted; its IS NULL
  // part is needed for Bob, since NULL <> N'gone' is not true in SQL and the row would be skipped.
  const std::vector<std::string> expected{
      "IF OBJECT_ID(N'[shop].[dbo].[orders]', 'U') IS NULL CREATE TABLE [shop].[dbo].[orders] ([id] INT, [name] "
      "NVARCHAR(MAX))",
      kBegin,
      "MERGE INTO [shop].[dbo].[orders] AS t USING (VALUES (1, N'Ada', N'gone'), (2, N'Bob', NULL)) AS s ([id], "
      "[name], [op]) ON t.[id] = s.[id] WHEN MATCHED AND s.[op] = N'gone' THEN DELETE WHEN MATCHED THEN UPDATE SET "
      "t.[name] = s.[name] WHEN NOT MATCHED AND (s.[op] IS NULL OR s.[op] <> N'gone') THEN INSERT ([id], [name]) "
      "VALUES (s.[id], s.[name]);",
      kCommit};
  EXPECT_EQ(fake.batches(), expected);
}

// The mode here is still "append" from the defaults: it is the conflict columns that turn the
// write into a MERGE. With no column besides the key there is nothing to update, so the WHEN
// MATCHED branch is left out.
TEST(SqlServerSink, MergeWhoseColumnsAreAllKeysOnlyInserts) {
  TdsFake fake;
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT 1::INTEGER AS id"), "");
  auto r = run.call("run_sqlserver_sink", sink_settings(fake.port(), {{"conflict_columns", {"id"}}}), "sink");
  ASSERT_TRUE(r) << r.error().display();
  // Index 2, after the table creation and the start of the transaction. The closing semicolon is
  // required, since SQL Server demands a terminator for MERGE.
  EXPECT_EQ(fake.batches().at(2),
            "MERGE INTO [shop].[dbo].[orders] AS t USING (VALUES (1)) AS s ([id]) ON t.[id] = s.[id] WHEN NOT MATCHED "
            "THEN INSERT ([id]) VALUES (s.[id]);");
}

// A MERGE the server refuses ends the stage with the server's text and rolls back the batches
// before it: the table stays as it was.
TEST(SqlServerSink, RefusedMergeRollsTheWholeWriteBack) {
  // Refuses just the statement that carries row 2. With a batch size of 1, row 1 has then been
  // accepted and row 3 is still to come.
  TdsFake fake([](const std::string& sql, std::size_t) {
    TdsReply reply;
    if (sql.starts_with("MERGE") && sql.find("(2)") != std::string::npos)
      reply.error = TdsFakeError{2627, 14, "Violation of PRIMARY KEY constraint 'pk_orders'."};
    return reply;
  });
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT i::INTEGER AS id FROM range(1, 4) t(i) ORDER BY i"), "");
  auto r = run.call("run_sqlserver_sink",
                    sink_settings(fake.port(), {{"conflict_columns", {"id"}}, {"batch_size", 1}}), "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "sqlserver sink: execute: Violation of PRIMARY KEY constraint 'pk_orders'.");
  const auto sent = fake.batches();
  // Creation, BEGIN, two MERGEs and the rollback. Row 3 is never sent, and no COMMIT follows the
  // failure.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1], kBegin);
  EXPECT_TRUE(sent[2].starts_with("MERGE INTO [shop].[dbo].[orders] AS t USING (VALUES (1))"));
  EXPECT_TRUE(sent[3].starts_with("MERGE INTO [shop].[dbo].[orders] AS t USING (VALUES (2))"));
  EXPECT_EQ(sent[4], kRollback);
}

// The run is declared before the fake, because the reply function refers to it. Being declared
// later, the fake is also destroyed first, so the function does not outlive what it uses.
TEST(SqlServerSink, CancelBetweenBatchesRollsBackAndEndsCancelled) {
  DatabaseStageRun run;
  TdsFake fake([&run](const std::string& sql, std::size_t) {
    // Raises the cancel flag while the first MERGE is being answered. That statement still
    // succeeds, so the sink has to notice the flag itself before it sends the next batch.
    if (sql.starts_with("MERGE")) run.ctx().cancel->store(true);
    return TdsReply{};
  });
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT i::INTEGER AS id FROM range(1, 4) t(i)"), "");
  auto r = run.call("run_sqlserver_sink",
                    sink_settings(fake.port(), {{"conflict_columns", {"id"}}, {"batch_size", 1}}), "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  const auto sent = fake.batches();
  // Creation, BEGIN, one MERGE and the rollback, although three rows were waiting.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[2].starts_with("MERGE"));
  EXPECT_EQ(sent[3], kRollback);
}

// The port has no listener, so an attempt to connect would fail the stage; success shows that none
// was made. The table is therefore not created either.
TEST(SqlServerSink, NoRowsSucceedsWithoutConnecting) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up (id INTEGER)"), "");
  auto r = run.call("run_sqlserver_sink", sink_settings(testing_peers::free_loopback_port()), "sink");
  ASSERT_TRUE(r) << r.error().display();
  // Unlike the messages after a write, this one names the table without its database.
  EXPECT_EQ(*r, "sqlserver: 0 rows to insert into [dbo].[orders]");
}

TEST(SqlServerSink, RefusedCreateNamesTheStep) {
  TdsFake fake([](const std::string& sql, std::size_t) {
    TdsReply reply;
    if (sql.starts_with("IF OBJECT_ID")) reply.error = TdsFakeError{262, 14, "CREATE TABLE permission denied."};
    return reply;
  });
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT 1 AS id"), "");
  auto r = run.call("run_sqlserver_sink", sink_settings(fake.port()), "sink");
  ASSERT_FALSE(r);
  // display() puts the error's kind in front ("query: "), then come the stage, the step and the
  // server's own text.
  EXPECT_EQ(r.error().display(), "query: sqlserver sink: create table: CREATE TABLE permission denied.");
}

// A DuckDB type name as DESCRIBE would print it, or a variant in spelling, and the column type
// created for it.
struct TypeCase {
  const char* duckdb;
  const char* sqlserver;
};

// Case and surrounding blanks do not matter, and precision and scale are carried over: "
// decimal(18,3) " gives DECIMAL(18,3). The names FLOAT and DOUBLE shift: DuckDB's FLOAT has 4
// bytes and is SQL Server's REAL, while DOUBLE has 8 and is its FLOAT. A type without a rule of
// its own, such as INTERVAL or a list, becomes NVARCHAR(MAX), so INTEGER[] must not be taken for
// INTEGER.
TEST(SqlServerSink, ColumnTypeRule) {
  const TypeCase cases[] = {
      {"NUMERIC(10,2)", "DECIMAL(10,2)"}, {" decimal(18,3) ", "DECIMAL(18,3)"}, {"USMALLINT", "SMALLINT"},
      {"UINTEGER", "INT"},                {"UBIGINT", "DECIMAL(20,0)"},       {"HUGEINT", "DECIMAL(38,0)"},
      {"float", "REAL"},                  {"DOUBLE", "FLOAT"},                {"TIMESTAMP_NS", "DATETIME2"},
      {"TIMESTAMP WITH TIME ZONE", "DATETIMEOFFSET"}, {"UUID", "UNIQUEIDENTIFIER"}, {"BLOB", "VARBINARY(MAX)"},
      {"VARCHAR", "NVARCHAR(MAX)"},       {"INTEGER[]", "NVARCHAR(MAX)"},     {"INTERVAL", "NVARCHAR(MAX)"},
  };
  for (const TypeCase& c : cases) EXPECT_EQ(sqlserver_column_type(c.duckdb), c.sqlserver) << c.duckdb;
}

// Only the first row's keys are columns; a later row that lacks one writes NULL.
TEST(SqlServerSink, RowTupleFollowsTheFirstRowsColumns) {
  SqlServerSinkSettings s;
  s.table = "t";
  // The plan fixes the columns a and b and their order for the tuples that follow.
  const SqlServerWritePlan plan = sqlserver_write_plan(s, {"a", "b"}, {{"a", "INTEGER"}});
  // Column a is absent from this row and becomes NULL; c is not among the plan's columns and is
  // left out.
  EXPECT_EQ(sqlserver_row_tuple(plan, Json::parse(R"({"b":"x","c":3})")), "(NULL, N'x')");
  // A row that is not an object has no keys to look up, so each column becomes NULL and the tuple
  // still has the right width.
  EXPECT_EQ(sqlserver_row_tuple(plan, Json::parse("[1,2]")), "(NULL, NULL)");
}

// ---- the source ----

std::int32_t days_since_1900(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // The day number that the cells carry, with 1900-01-01 as day 0 and earlier dates negative.
  // 2024-05-01 gives 45411.
  return static_cast<std::int32_t>((sys_days{year{y} / month{m} / day{d}} - sys_days{year{1900} / January / 1}).count());
}

// Sends one row of values, one of NULLs and one of empty texts through the source into DuckDB,
// then checks both the values and the resulting column types.
TEST(SqlServerSource, LandsEveryCellType) {
  // The positions matter: the rows below list their values in this order, and empty_texts
  // addresses columns by index. The two numbers after a type are precision and scale.
  const std::vector<TdsFakeColumn> columns{
      {"bit", TdsType::Bit},           {"tiny", TdsType::TinyInt},      {"small", TdsType::SmallInt},
      {"int", TdsType::Int},           {"big", TdsType::BigInt},        {"real", TdsType::Real},
      {"float", TdsType::Float},       {"money", TdsType::Money},       {"smallmoney", TdsType::SmallMoney},
      {"dec", TdsType::Decimal, 10, 2}, {"neg", TdsType::Decimal, 10, 3}, {"guid", TdsType::Guid},
      {"dt", TdsType::DateTime},       {"sdt", TdsType::SmallDateTime}, {"dt2", TdsType::DateTime2, 0, 7},
      {"date", TdsType::Date},         {"time", TdsType::Time, 0, 7},   {"dto", TdsType::DateTimeOffset, 0, 7},
      {"bin", TdsType::VarBinary},     {"nvc", TdsType::NVarChar},      {"vc", TdsType::VarChar},
      {"xml", TdsType::Xml}};
  // Empty text and empty bytes are values, not NULL.
  Json empty_texts(std::vector<Json>(columns.size(), nullptr));
  // Column 3 is "int", the column the result is sorted by. The value 8 places this row after the
  // one with 7 and before the NULL row; columns 18 to 21 are the binary and text ones.
  empty_texts[3] = 8;
  empty_texts[18] = empty_texts[19] = empty_texts[20] = empty_texts[21] = "";
  TdsFake fake([&](const std::string&, std::size_t) {
    TdsReply reply;
    // Decimals are given unscaled: 12345 with scale 2 is 123.45, and -5 with scale 3 is -0.005.
    // The bigint is 2^53 + 1, the first whole number a double cannot hold, so a detour through
    // floating point would show.
    reply.results.push_back(
        {columns,
         {Json::parse(R"([true, 255, -2, 7, 9007199254740993, 1.5, 2.25, 12.3456, -1.5, 12345, -5,
                          "6F9619FF-8B86-D011-B42D-00C04FC964FF", "2024-05-01 10:00:00.997", "2024-05-01 10:07:00",
                          "2024-05-01 10:00:00.1234567", "2024-05-01", "23:59:59.9999999", "2024-05-01 10:00:00+02:00",
                          "\u0001\u0002\u0003", "東京", "plain", "<a>b</a>"])"),
          Json(std::vector<Json>(columns.size(), nullptr)), empty_texts}});
    return reply;
  });
  DatabaseStageRun run;
  auto r = run.call("run_sqlserver_source", source_settings(fake.port(), "SELECT * FROM t"), "src");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "sqlserver: materialized 3 rows into src");
  // The query goes to the server unchanged and as the only statement. The values read back below
  // show DuckDB's limit of microseconds: the seventh digit is cut, not rounded, so
  // 23:59:59.9999999 stays within the day. 10:00 at +02:00 is 08:00 UTC, which is the epoch value
  // 1714550400.
  EXPECT_EQ(fake.batches(), std::vector<std::string>{"SELECT * FROM t"});
  // Date and time columns are typed after the load; decimals stay exact text.
  EXPECT_EQ(run.rows("SELECT bit, tiny, small, int, big, real, float, money, smallmoney, dec, neg, guid::VARCHAR AS guid, "
                     "dt::VARCHAR AS dt, sdt::VARCHAR AS sdt, dt2::VARCHAR AS dt2, date::VARCHAR AS date, "
                     "time::VARCHAR AS time, epoch(dto) AS dto, bin, nvc, vc, xml FROM src ORDER BY int NULLS LAST"),
            Json::parse(R"([{"bit":true,"tiny":255,"small":-2,"int":7,"big":9007199254740993,"real":1.5,"float":2.25,
      "money":12.3456,"smallmoney":-1.5,"dec":"123.45","neg":"-0.005","guid":"6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "dt":"2024-05-01 10:00:00.997","sdt":"2024-05-01 10:07:00","dt2":"2024-05-01 10:00:00.123456",
      "date":"2024-05-01","time":"23:59:59.999999","dto":1714550400.0,"bin":"AQID","nvc":"東京","vc":"plain",
      "xml":"<a>b</a>"},
      {"bit":null,"tiny":null,"small":null,"int":8,"big":null,"real":null,"float":null,"money":null,
      "smallmoney":null,"dec":null,"neg":null,"guid":null,"dt":null,"sdt":null,"dt2":null,"date":null,"time":null,
      "dto":null,"bin":"","nvc":"","vc":"","xml":""},
      {"bit":null,"tiny":null,"small":null,"int":null,"big":null,"real":null,"float":null,"money":null,
      "smallmoney":null,"dec":null,"neg":null,"guid":null,"dt":null,"sdt":null,"dt2":null,"date":null,"time":null,
      "dto":null,"bin":null,"nvc":null,"vc":null,"xml":null}])"));
  // Collects the column types by name, so the checks do not depend on the order of the columns.
  Json types = Json::object();
  for (const Json& row : run.rows("DESCRIBE src")) types[row["column_name"].get<std::string>()] = row["column_type"];
  EXPECT_EQ(types["dt"], "TIMESTAMP");
  EXPECT_EQ(types["date"], "DATE");
  EXPECT_EQ(types["time"], "TIME");
  EXPECT_EQ(types["dto"], "TIMESTAMP WITH TIME ZONE");
  // A decimal stays text so that no digit is lost in a floating-point number; a query has to cast
  // it before calculating.
  EXPECT_EQ(types["dec"], "VARCHAR");
}

TEST(SqlServerSource, ReadsEveryResultSetAndKeepsTheLaterOfTwoSameNames) {
  TdsFake fake([](const std::string&, std::size_t) {
    TdsReply reply;
    // Two columns share the name a within one result set. A row is keyed by name, so the second
    // value, 2, replaces the first.
    reply.results.push_back({{{"a", TdsType::Int}, {"a", TdsType::Int}}, {Json::array({1, 2})}});
    reply.results.push_back({{{"d", TdsType::Date}}, {Json::array({"2024-05-01"})}});
    return reply;
  });
  DatabaseStageRun run;
  auto r = run.call("run_sqlserver_source", source_settings(fake.port(), "SELECT 1 AS a, 2 AS a; SELECT d FROM t"), "src");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "sqlserver: materialized 2 rows into src");
  // Rows of both result sets land in one relation with the columns of both, and a column that a
  // set lacks is NULL. d has type DATE in both rows, although the first set never mentions it.
  EXPECT_EQ(run.rows("SELECT a, d::VARCHAR AS d, typeof(d) AS t FROM src ORDER BY a NULLS LAST"),
            Json::parse(R"([{"a":2,"d":null,"t":"DATE"},{"a":null,"d":"2024-05-01","t":"DATE"}])"));
}

TEST(SqlServerSource, FailureSteps) {
  // The fake's reply and the full text of the error it must lead to.
  struct Case {
    const char* name;
    TdsReply reply;
    const char* error;
  };
  TdsReply refused;
  refused.error = TdsFakeError{102, 15, "Incorrect syntax near 'x'."};
  TdsReply empty;
  // A result set with a column but no rows. The query itself succeeds, so the failure is reported
  // by the finalize step and not by the row stream.
  empty.results.push_back({{{"id", TdsType::Int}}, {}});
  const Case cases[] = {
      {"server_error", refused, "query: sqlserver source: row stream: Incorrect syntax near 'x'."},
      {"no_rows", empty,
       "query: sqlserver source: finalize: src: query returned 0 records and no schema is declared to type an empty "
       "result"},
  };
  for (const Case& c : cases) {
    // A new fake and a new run per case, so nothing of the first failure carries over to the
    // second.
    TdsFake fake([&](const std::string&, std::size_t) { return c.reply; });
    DatabaseStageRun run;
    auto r = run.call("run_sqlserver_source", source_settings(fake.port(), "SELECT x"), "src");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

// One cell as the client delivers it, and the JSON value it must become. `scale` matters to the
// decimal cases; the others pass 0.
struct CellCase {
  const char* name;
  TdsColumnKind kind;
  int scale;
  TdsCell cell;
  Json expected;
};

// Makes a cell that is not NULL. The flag has to be cleared, because a default cell counts as SQL
// NULL, as the case sql_null relies on.
TdsCell text_cell(std::string text) {
  TdsCell c;
  c.null = false;
  c.text = std::move(text);
  return c;
}
// The unit of `time` depends on the column's kind: 1/300 s for datetime and smalldatetime, 100 ns
// for the other kinds. `days` counts from 1900-01-01, and the offset is in minutes east of UTC.
TdsCell time_cell(std::int32_t days, std::int64_t time, std::int16_t offset = 0) {
  TdsCell c;
  c.null = false;
  c.days = days;
  c.time = time;
  c.offset_minutes = offset;
  return c;
}
TdsCell number_cell(double v) {
  TdsCell c;
  c.null = false;
  c.number = v;
  return c;
}

TEST(SqlServerSource, CellConversions) {
  const std::int32_t may1 = days_since_1900(2024, 5, 1);
  constexpr std::int64_t kHour = 36'000'000'000;  // in 100 ns
  // Decimal text is brought to the column's scale: "5.1" with scale 3 becomes "5.100", and "-.5"
  // gains its zero. A datetimeoffset cell holds UTC and is written in local time, so 02:00 at -330
  // minutes falls on 20:30 of the day before. Day -693595 is 0001-01-01, the earliest datetime2.
  // JSON has no number for NaN or infinity, hence null.
  const CellCase cases[] = {
      {"decimal", TdsColumnKind::Decimal, 2, text_cell("123.45"), "123.45"},
      {"decimal_short_fraction", TdsColumnKind::Decimal, 1, text_cell("-.5"), "-0.5"},
      {"decimal_scale_0", TdsColumnKind::Decimal, 0, text_cell("7"), "7"},
      {"decimal_padded", TdsColumnKind::Decimal, 3, text_cell("5.1"), "5.100"},
      // datetime counts 1/300 s: 299 ticks are 996.67 ms, 2 ticks 6.67 ms; both round half up.
      {"datetime_997", TdsColumnKind::DateTime, 0, time_cell(may1, 299), "2024-05-01 00:00:00.997000"},
      {"datetime_rounds_up", TdsColumnKind::DateTime, 0, time_cell(may1, 2), "2024-05-01 00:00:00.007000"},
      {"smalldatetime", TdsColumnKind::SmallDateTime, 0, time_cell(0, 7 * 60 * 300), "1900-01-01 00:07:00.000000"},
      {"datetime2_cut", TdsColumnKind::DateTime2, 0, time_cell(-693595, 1234567), "0001-01-01 00:00:00.123456"},
      {"dto_local_time", TdsColumnKind::DateTimeOffset, 0, time_cell(may1, 8 * kHour, 120),
       "2024-05-01 10:00:00.000000+02:00"},
      {"dto_west_previous_day", TdsColumnKind::DateTimeOffset, 0, time_cell(may1, 2 * kHour, -330),
       "2024-04-30 20:30:00.000000-05:30"},
      {"time", TdsColumnKind::Time, 0, time_cell(0, 23 * kHour + 599'999'999), "23:00:59.999999"},
      {"guid_lower_case", TdsColumnKind::Guid, 0, text_cell("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"binary_base64", TdsColumnKind::Binary, 0, text_cell("\x01\x02\x03"), "AQID"},
      {"float_nan_null", TdsColumnKind::Float, 0, number_cell(std::nan("")), nullptr},
      {"money_infinity_null", TdsColumnKind::Money, 0, number_cell(std::numeric_limits<double>::infinity()), nullptr},
      {"sql_null", TdsColumnKind::Text, 0, TdsCell{}, nullptr},
  };
  for (const CellCase& c : cases) {
    TdsColumn column;
    column.kind = c.kind;
    column.scale = c.scale;
    // Calls the conversion directly, without a server, so cells that are awkward to produce over a
    // connection can be checked too.
    EXPECT_EQ(sqlserver_cell_to_json(column, c.cell), c.expected) << c.name;
  }
}

// ---- text beyond Latin, both ways ----

TEST(SqlServerText, NonLatinTextRoundTrips) {
  // The emoji lies outside the 16-bit range and takes two units in UTF-16, the encoding of
  // NVARCHAR, so a conversion that works unit by unit would damage it. The quote checks escaping
  // at the same time.
  const std::string text = "Ωμέγα Ёж 東京 😀 O'Brien";
  TdsFake fake([&](const std::string& sql, std::size_t) {
    TdsReply reply;
    // One fake serves both directions: the sink's statements get an empty reply, and only the
    // source's SELECT receives the text.
    if (sql.starts_with("SELECT")) reply.results.push_back({{{"name", TdsType::NVarChar}}, {Json::array({text})}});
    return reply;
  });
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT 'Ωμέγα Ёж 東京 😀 O''Brien' AS name"), "");
  auto written = run.call("run_sqlserver_sink", sink_settings(fake.port()), "sink");
  ASSERT_TRUE(written) << written.error().display();
  // The N prefix is what keeps the text: without it SQL Server would convert the literal to the
  // database's code page and lose characters missing there. Index 1 is the INSERT, after the table
  // creation.
  EXPECT_EQ(fake.batches().at(1), "INSERT INTO [shop].[dbo].[orders] ([name]) VALUES (N'Ωμέγα Ёж 東京 😀 O''Brien')");
  auto read = run.call("run_sqlserver_source", source_settings(fake.port(), "SELECT name FROM t"), "src");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(run.rows("SELECT name FROM src"), Json::parse(R"([{"name":"Ωμέγα Ёж 東京 😀 O'Brien"}])"));
}

// ---- the connection ----

TEST(SqlServerConnection, SilentListenerFailsAtTheLimit) {
  // Accepts the connection and then says nothing, so connecting succeeds and only the time limit
  // can end the wait.
  testing_support::HungPeer silent;
  ASSERT_TRUE(silent.ready());
  DatabaseStageRun run;
  Json s = source_settings(silent.port(), "SELECT 1");
  // Shortens the limit for the test; the error below repeats the figure, so the two have to change
  // together.
  s["connect_timeout_ms"] = 150;
  auto r = run.call("run_sqlserver_source", s, "src");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "query: sqlserver source: connect: the server accepted the connection but sent no TDS response within 150ms");
}

// Three failures at three points: no listener, a name that does not resolve, and a login the
// server turns down. The first two belong to the step "connect", the last to "tds handshake".
TEST(SqlServerConnection, FailuresNameTheirStep) {
  DatabaseStageRun run;
  auto refused = run.call("run_sqlserver_source", source_settings(testing_peers::free_loopback_port(), "SELECT 1"), "src");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "query: sqlserver source: connect: Connection refused");

  Json unknown = source_settings(1433, "SELECT 1");
  // The top-level domain .invalid is reserved and never resolves. The resolver's wording differs
  // between systems, so only the start of the message is compared.
  unknown["host"] = "no-such-host.invalid";
  auto unresolved = run.call("run_sqlserver_source", unknown, "src");
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().display().starts_with("query: sqlserver source: connect: ")) << unresolved.error().display();

  // Built with an empty reply function, since no statement is reached, and with the text the
  // server gives when it turns the login down.
  TdsFake refusing({}, std::string("Login failed for user 'sa'."));
  auto login = run.call("run_sqlserver_source", source_settings(refusing.port(), "SELECT 1"), "src");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().display(), "query: sqlserver source: tds handshake: Login failed for user 'sa'.");
  // The settings of all three runs held the password, which must not appear in an error text.
  for (const auto& r : {refused, unresolved, login})
    EXPECT_EQ(r.error().display().find("pw-secret"), std::string::npos);
}

TEST(SqlServerConnection, MissingPasswordLogsInWithAnEmptyOne) {
  TdsFake fake([](const std::string&, std::size_t) {
    TdsReply reply;
    reply.results.push_back({{{"a", TdsType::Int}}, {Json::array({1})}});
    return reply;
  });
  DatabaseStageRun run;
  Json s = source_settings(fake.port(), "SELECT 1 AS a");
  // Removes the key altogether, which is not the same as an empty value. The stage must treat it
  // as an empty password rather than refuse the record.
  s.erase("password");
  auto r = run.call("run_sqlserver_source", s, "src");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(fake.logins().size(), 1u);
  EXPECT_EQ(fake.logins()[0].password, "");
}

// Encryption is required unless "encrypt" is false: a server that offers none is refused at the
// handshake; with encrypt false the client announces that it cannot encrypt at all.
TEST(SqlServerConnection, EncryptionIsRequiredUnlessTurnedOff) {
  TdsFake fake;
  DatabaseStageRun run;
  Json required = source_settings(fake.port(), "SELECT 1");
  required["encrypt"] = true;
  // Skips the certificate check, so that a machine without a certificate bundle does not fail at
  // the earlier step "connect" and the handshake is really reached.
  required["trust_cert"] = true;
  auto r = run.call("run_sqlserver_source", required, "src");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("query: sqlserver source: tds handshake: ")) << r.error().display();
  // The client gives up before the login, so neither user nor password has been sent.
  EXPECT_TRUE(fake.logins().empty());
  (void)run.call("run_sqlserver_source", source_settings(fake.port(), "SELECT 1"), "src");
  // One entry per pre-login, in the order of the two runs: first with encryption required, then
  // with it turned off. The result of the second run is ignored because only its announcement
  // counts.
  EXPECT_EQ(fake.prelogin_encryption(), (std::vector<int>{1, 2}));
}

// Settings and the certificate bundle found on the machine, if any, with the outcome. `lines` is
// only the part after the common head, and `warning_words` must all occur in a single warning; an
// empty list means that no warning is given.
struct ConfigCase {
  const char* name;
  Json settings;
  std::optional<std::string> bundle;
  const char* lines;   // null: refused with `error`
  const char* error;
  std::vector<std::string> warning_words;
};

// Checks the text of the client's configuration without connecting, so the certificate rules can
// be tested without a server that encrypts.
TEST(SqlServerConnection, SettingsHandedToTheClient) {
  const Json base{{"host", "db.example"}, {"user", "u"}, {"password", "p"}, {"database", "d"}};
  // Works on a copy of the base, so no case sees the changes of another.
  auto with = [&](Json extra) {
    Json s = base;
    s.update(extra);
    return s;
  };
  // The lines that open each accepted configuration. The base names no port, so 1433 here is also
  // a check of the default.
  const std::string head = "host = db.example\nport = 1433\ntds version = 7.4\nclient charset = UTF-8\nuse utf-16 = yes\n";
  // Turning off the check or the encryption leaves the certificate lines out and gives a warning
  // that names the server. Only the JSON boolean false turns encryption off; the text "false"
  // leaves it on. Without a bundle the connection is refused instead of going on unchecked. The
  // configuration has one setting per line, so a line break in the host name would add a setting
  // of its own, here "encryption = off", and is refused.
  const ConfigCase cases[] = {
      {"defaults_check_the_certificate", base, "/etc/ssl/bundle.pem",
       "encryption = require\nca file = /etc/ssl/bundle.pem\ncheck certificate hostname = yes\n", nullptr, {}},
      {"trust_cert_skips_the_check", with({{"trust_cert", true}}), "/etc/ssl/bundle.pem", "encryption = require\n",
       nullptr, {"trustCert", "db.example:1433"}},
      {"encrypt_off", with({{"encrypt", false}}), "/etc/ssl/bundle.pem", "encryption = off\n", nullptr,
       {"encrypt is off", "db.example:1433"}},
      {"encrypt_as_text_stays_on", with({{"encrypt", "false"}}), "/b.pem",
       "encryption = require\nca file = /b.pem\ncheck certificate hostname = yes\n", nullptr, {}},
      {"no_bundle", base, std::nullopt, nullptr,
       "connect: no certificate bundle was found on this machine to check the server's certificate against (install "
       "ca-certificates, set SSL_CERT_FILE, or set trustCert to skip the check)",
       {}},
      {"host_with_a_line_break", with({{"host", "h\nencryption = off"}}), "/b.pem", nullptr,
       "connect: the host name \"h\\nencryption = off\" holds a character that cannot be sent", {}},
  };
  for (const ConfigCase& c : cases) {
    auto config = sqlserver_connect_config(sqlserver_connect_settings(c.settings), c.bundle);
    if (!c.lines) {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(config) << c.name << ": " << config.error();
    EXPECT_EQ(config->login.config_lines, head + c.lines) << c.name;
    // The password of these cases is the single letter p, so a line ending in it would be found
    // here; none of the expected lines ends that way.
    EXPECT_EQ(config->login.config_lines.find("p\n"), std::string::npos) << "no credential in the client's file";
    ASSERT_EQ(config->warnings.size(), c.warning_words.empty() ? 0u : 1u) << c.name;
    for (const std::string& word : c.warning_words)
      EXPECT_NE(config->warnings[0].find(word), std::string::npos) << c.name << ": " << config->warnings[0];
  }
  // The port: a JSON integer from 1 to 65535, else the default.
  for (const auto& [port, expected] : std::vector<std::pair<Json, int>>{{0, 1433}, {70000, 1433}, {-1, 1433},
                                                                        {"1433", 1433}, {1, 1}, {14330, 14330}})
    EXPECT_EQ(sqlserver_connect_settings(with({{"port", port}})).port, expected) << port.dump();
}

}  // namespace
}  // namespace sorbel
