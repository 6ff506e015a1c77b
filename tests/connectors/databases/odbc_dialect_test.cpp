// The text the ODBC stages write, as tables: outside column types, literals, reader types and
// keys, Access connection strings, names and insert parameters, bracket quoting, and what the
// compiler stores for the ODBC nodes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/odbc/access/writer.h"
#include "engine/connectors/databases/odbc/insert_sink.h"
#include "engine/connectors/databases/odbc/reader.h"
#include "engine/connectors/databases/sql_literals.h"
#include "engine/connectors/databases/sqlserver/bracket_identifiers.h"
#include "engine/plan/compilers/databases/odbc_connector_compiler.h"

namespace sorbel {
namespace {

TEST(OdbcDialect, OutsideColumnTypesByDuckdbType) {
  struct Case {
    const char* duckdb;
    const char* db2;
    const char* teradata;
    const char* access;
  };
  const Case cases[] = {
      {"DECIMAL(18,3)", "DECIMAL(18,3)", "DECIMAL(18,3)", "DECIMAL(18,3)"},
      {"numeric(10,2)", "DECIMAL(10,2)", "DECIMAL(10,2)", "TEXT(255)"},
      {"DECIMAL(38,10)", "DECIMAL(38,10)", "DECIMAL(38,10)", "DECIMAL(28,10)"},
      {" boolean ", "SMALLINT", "BYTEINT", "YESNO"},
      {"TINYINT", "SMALLINT", "BYTEINT", "SMALLINT"},
      {"USMALLINT", "SMALLINT", "SMALLINT", "INTEGER"},
      {"UINTEGER", "INTEGER", "INTEGER", "DECIMAL(28,0)"},
      {"BIGINT", "BIGINT", "BIGINT", "DECIMAL(28,0)"},
      {"HUGEINT", "VARCHAR(40)", "DECIMAL(38,0)", "DECIMAL(28,0)"},
      {"REAL", "REAL", "FLOAT", "REAL"},
      {"FLOAT", "DOUBLE", "FLOAT", "REAL"},
      {"DOUBLE", "DOUBLE", "FLOAT", "DOUBLE"},
      {"DATE", "DATE", "DATE", "DATETIME"},
      {"TIME", "TIME", "TIME(6)", "DATETIME"},
      {"TIMESTAMP_MS", "TIMESTAMP(6)", "TIMESTAMP(6)", "DATETIME"},
      {"TIMESTAMP WITH TIME ZONE", "VARCHAR(64)", "TIMESTAMP(6) WITH TIME ZONE", "DATETIME"},
      {"BLOB", "BLOB", "BLOB", "TEXT(255)"},
      {"UUID", "VARCHAR(4000)", "VARCHAR(4000)", "TEXT(255)"},
      {"INTEGER[]", "VARCHAR(4000)", "VARCHAR(4000)", "TEXT(255)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db2_column_type(c.duckdb), c.db2) << c.duckdb;
    EXPECT_EQ(teradata_column_type(c.duckdb), c.teradata) << c.duckdb;
    EXPECT_EQ(access_column_type(c.duckdb, 10), c.access) << c.duckdb;
  }
  // Access text columns are sized by their longest value; DECIMAL precision and scale clamp.
  EXPECT_EQ(access_column_type("VARCHAR", 255), "TEXT(255)");
  EXPECT_EQ(access_column_type("VARCHAR", 256), "LONGTEXT");
  EXPECT_EQ(access_column_type("DECIMAL(0,4)", 0), "DECIMAL(1,1)");
  EXPECT_EQ(access_column_type("DECIMAL(x)", 0), "DECIMAL(1,0)");
}

TEST(OdbcDialect, LiteralsOfTheSinks) {
  struct Case {
    Json value;
    std::optional<std::string_view> type;
    LiteralDialect dialect;
    const char* sql;
  };
  const Case cases[] = {
      {Json("O'Brien"), "VARCHAR", LiteralDialect::Teradata, "'O''Brien'"},
      {Json("2024-02-29"), "DATE", LiteralDialect::Teradata, "DATE '2024-02-29'"},
      {Json("2024-02-29 13:45:10"), " timestamp ", LiteralDialect::Teradata, "TIMESTAMP '2024-02-29 13:45:10'"},
      {Json(true), "BOOLEAN", LiteralDialect::Teradata, "1"},
      {Json(false), "BOOLEAN", LiteralDialect::Db2, "0"},
      {Json(nullptr), "INTEGER", LiteralDialect::Db2, "NULL"},
      {Json(12.5), std::nullopt, LiteralDialect::Db2, "12.5"},
      {Json("2024-02-29"), std::nullopt, LiteralDialect::Db2, "'2024-02-29'"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_sql_literal(c.value, c.type, c.dialect), c.sql) << c.sql;
}

TEST(OdbcReaderPlan, DuckdbTypesOfDescribedColumns) {
  struct Case {
    std::int16_t sql_type;
    std::uint64_t size;
    std::int16_t digits;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {2, 50, 60, "DECIMAL(38,38)"}, {3, 0, 0, "DECIMAL(1,0)"}, {2, 10, -2, "DECIMAL(10,0)"},
      {4, 10, 0, "INTEGER"},         {5, 5, 0, "SMALLINT"},     {6, 15, 0, "DOUBLE"},
      {8, 15, 0, "DOUBLE"},          {7, 7, 0, "REAL"},         {91, 10, 0, "DATE"},
      {92, 8, 0, "TIME"},            {93, 26, 6, "TIMESTAMP"},  {-5, 19, 0, "BIGINT"},
      {-6, 3, 0, "TINYINT"},         {-7, 1, 0, "BOOLEAN"},     {12, 20, 0, std::nullopt},
      {-9, 20, 0, std::nullopt},     {-3, 20, 0, std::nullopt}, {-150, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(odbc_duckdb_type(c.sql_type, c.size, c.digits), c.type) << c.sql_type;
}

TEST(OdbcReaderPlan, RepeatedNamesGetFreeSuffixesAndInvalidNamesTheirIndex) {
  auto col = [](std::string name, std::int16_t type, bool valid = true) {
    OdbcColumnInfo c;
    c.name = std::move(name);
    c.name_valid = valid;
    c.sql_type = type;
    c.column_size = 10;
    return c;
  };
  auto plan = odbc_column_plan({col("ID", 4), col("ID", 12), col("ID", 12), col("ID_1", 12), col("id", 12),
                                col("", 12, false), col("it's", 12), col("", 12)});
  std::vector<std::string> keys;
  for (const auto& p : plan) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "ID_1", "ID_2", "ID_1_1", "id", "col6", "it's", ""}));
  EXPECT_EQ(plan[0].select_expr, R"(TRY_CAST(NULLIF("ID", '') AS INTEGER) AS "ID")");
  EXPECT_EQ(plan[1].select_expr, R"("ID_1" AS "ID_1")");
  EXPECT_EQ(plan[6].spill_entry, "'it''s': 'VARCHAR'");
}

TEST(OdbcErrors, PasswordsOfTheConnectionStringAreRedacted) {
  EXPECT_EQ(redact_odbc_secrets("login failed for s3cret-pw", "Driver=x;UID=u;PWD=s3cret-pw;"),
            "login failed for ***");
  // A short password is masked where it stands as a value, never inside ordinary words.
  EXPECT_EQ(redact_odbc_secrets("bad {a;b}} and 'a;b}'", "Driver=x;Password={a;b}}};"), "bad {***} and '***'");
  EXPECT_EQ(redact_odbc_secrets("support: pp", "Driver=x;PWD=p;"), "support: pp");
  EXPECT_EQ(redact_odbc_secrets("password: p", "Driver=x;PWD=p;"), "password: ***");
  EXPECT_EQ(redact_odbc_secrets("no secret here", "Driver=x;UID=u"), "no secret here");
}

TEST(AccessText, ConnectionStrings) {
  struct Case {
    const char* path;
    std::optional<std::string> password;
    bool extended;
    const char* text;
  };
  const Case cases[] = {
      {"/data/a;b.accdb", std::nullopt, false,
       "Driver={Microsoft Access Driver (*.mdb, *.accdb)};Dbq={/data/a;b.accdb};"},
      {"/data/a.mdb", "plain", true,
       "Driver={Microsoft Access Driver (*.mdb, *.accdb)};Dbq=/data/a.mdb;PWD=plain;ExtendedAnsiSQL=1;"},
      {"/data/a.mdb", " lead", false, "Driver={Microsoft Access Driver (*.mdb, *.accdb)};Dbq=/data/a.mdb;PWD={ lead};"},
      {"/data/a.mdb", "x}y{z", false,
       "Driver={Microsoft Access Driver (*.mdb, *.accdb)};Dbq=/data/a.mdb;PWD={x}}y{z};"},
  };
  for (const Case& c : cases) EXPECT_EQ(access_connection_string(c.path, c.password, c.extended), c.text);

  // A driver or data source of the node's choice: keywords in upper case (the MDB Tools driver
  // matches them so), values braced where they must be.
  EXPECT_EQ(access_connection_string("/d/a.mdb", std::nullopt, false, {std::nullopt, "MDBTools"}),
            "Driver={MDBTools};DBQ=/d/a.mdb;");
  EXPECT_EQ(access_connection_string("/d/a.mdb", "p", false, {std::nullopt, "odd}name"}),
            "Driver={odd}}name};DBQ=/d/a.mdb;PWD=p;");
  EXPECT_EQ(access_connection_string("", std::nullopt, false, {"orders;x", std::nullopt}), "DSN={orders;x};");
  EXPECT_EQ(access_connection_string("/d/a.mdb", std::nullopt, false, {"orders", "ignored"}), "DSN=orders;DBQ=/d/a.mdb;");
}

TEST(AccessText, NamesInBrackets) {
  EXPECT_EQ(access_quote_name("Order Details").value(), "[Order Details]");
  for (const char* bad : {"", "   ", "a]b", "a[b"}) {
    auto r = access_quote_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  }
  EXPECT_EQ(access_quote_name("").error().message(),
            "access: \"\" cannot be an Access name: it is empty or holds a bracket");
  EXPECT_EQ(quote_ident_bracket("a]b"), "[a]]b]");
  EXPECT_EQ(quote_ident_bracket("a[b"), "[a[b]");
  EXPECT_EQ(merge_update_assignments_bracket({"id", "Name", "amount"}, {"id", "name"}),
            (std::vector<std::string>{"t.[Name] = s.[Name]", "t.[amount] = s.[amount]"}));
  EXPECT_TRUE(merge_update_assignments_bracket({"id"}, {"id"}).empty());
}

TEST(AccessText, RowsBecomeTypedParameters) {
  const std::vector<std::pair<std::string, std::string>> cols{
      {"b", "BOOLEAN"}, {"i", "INTEGER"}, {"d", "DOUBLE"}, {"t", "TIME"},
      {"day", "DATE"},  {"ts", "TIMESTAMP"}, {"n", "DECIMAL(10,2)"}, {"s", "VARCHAR"}};
  Json row = {{"b", "TRUE"}, {"i", "-42"}, {"d", "2.5"}, {"t", "13:45:10"}, {"day", "2024-02-29"},
              {"ts", "2024-02-29 13:45:10.123456"}, {"n", "12.5"}, {"s", nullptr}};
  auto params = access_write_rows(row, cols);
  ASSERT_TRUE(params.has_value()) << params.error().message();
  const auto& p = *params;
  EXPECT_EQ(p[0].kind, OdbcParamKind::Bit);
  EXPECT_EQ(p[0].integer, 1);
  EXPECT_EQ(p[1].integer, -42);
  EXPECT_DOUBLE_EQ(p[2].real, 2.5);
  EXPECT_EQ(std::vector<int>(p[3].timestamp, p[3].timestamp + 6), (std::vector<int>{1899, 12, 30, 13, 45, 10}));
  EXPECT_EQ(std::vector<int>(p[4].timestamp, p[4].timestamp + 6), (std::vector<int>{2024, 2, 29, 0, 0, 0}));
  EXPECT_EQ(std::vector<int>(p[5].timestamp, p[5].timestamp + 6), (std::vector<int>{2024, 2, 29, 13, 45, 10}));
  EXPECT_EQ(p[6].kind, OdbcParamKind::Text);
  EXPECT_EQ(p[6].text, u"12.5");
  EXPECT_TRUE(p[7].null);
  EXPECT_FALSE(p[6].null);

  EXPECT_EQ(access_write_rows(Json{{"b", "yes"}}, {{"b", "BOOLEAN"}})->front().integer, 0);
  auto bad = access_write_rows(Json{{"i", "12.5"}}, {{"i", "INTEGER "}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "access: column i: \"12.5\" is not a INTEGER ");
  for (const char* text : {"+-1", "1 ", "", "99999999999"})
    EXPECT_FALSE(access_write_rows(Json{{"i", text}}, {{"i", "INTEGER"}}).has_value()) << text;
  EXPECT_FALSE(access_write_rows(Json{{"t", "2024-02"}}, {{"t", "DATE"}}).has_value());
  auto blob = access_write_rows(Json{{"x", nullptr}}, {{"x", "BLOB"}});
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().kind(), ErrorKind::Config);
}

PipelineNode node_of(std::string id) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.label = "Reader";
  return n;
}

TEST(OdbcCompiler, SourceQueriesAndPlainTableNames) {
  for (const char* name : {"orders", "sales.orders", "a$b#c_1.D2"}) EXPECT_TRUE(is_plain_table_name(name)) << name;
  for (const char* name : {"", ".a", "a.", "a..b", "a b", "a;drop", "\"a\"", "a-b"})
    EXPECT_FALSE(is_plain_table_name(name)) << name;

  const Json conn = {{"connectionString", "DSN=x"}};
  auto with = [&](Json extra) {
    Json p = conn;
    p.update(extra);
    return p;
  };
  auto db2 = odbc_source_settings(node_of("n1"), "src.db2", with({{"tableName", "orders"}, {"schema", "sales"}}));
  ASSERT_TRUE(db2.has_value());
  EXPECT_EQ((*db2)["query"], "SELECT * FROM sales.orders");
  EXPECT_EQ((*db2)["batch_size"], 5000);
  auto td = odbc_source_settings(node_of("n1"), "src.teradata",
                                 with({{"table", "sales.orders"}, {"query", "  "}, {"batchSize", 0}}));
  EXPECT_EQ((*td)["query"], "SELECT * FROM sales.orders");
  EXPECT_EQ((*td)["batch_size"], 5000);
  auto q = odbc_source_settings(node_of("n1"), "src.teradata", with({{"query", " SELECT 1 "}, {"batchSize", 7}}));
  EXPECT_EQ((*q)["query"], " SELECT 1 ");
  EXPECT_EQ((*q)["batch_size"], 7);

  auto unsafe = odbc_source_settings(node_of("n1"), "src.db2", with({{"tableName", "t; DROP TABLE x"}}));
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().kind(), ErrorKind::Config);
  EXPECT_NE(unsafe.error().message().find("n1"), std::string::npos) << unsafe.error().message();
  EXPECT_FALSE(odbc_source_settings(node_of("n1"), "src.teradata", with({{"tableName", "a\"b"}})).has_value());

  auto none = odbc_source_settings(node_of("n1"), "src.db2", Json::object());
  EXPECT_EQ(none.error().message(), "src.db2: query or tableName required");
  auto access = odbc_source_settings(node_of("n1"), "src.access", {{"tableName", "T"}});
  EXPECT_EQ(access.error().message(), "src.access: path required");
  EXPECT_EQ(odbc_source_settings(node_of("n1"), "src.access", {{"path", "/a.mdb"}}).error().message(),
            "src.access: tableName or query required");
}

TEST(OdbcCompiler, SinkSettings) {
  const Json conn = {{"connectionString", "DSN=x"}};
  auto with = [&](Json extra) {
    Json p = conn;
    p.update(extra);
    return p;
  };
  auto td = odbc_sink_settings("snk.teradata", with({{"table", "t"}, {"writeMode", "replace"}, {"database", ""},
                                                     {"schema", "s"}}), "up");
  ASSERT_TRUE(td.has_value());
  EXPECT_EQ((*td)["write_mode"], "overwrite");
  EXPECT_TRUE((*td)["database"].is_null());
  EXPECT_EQ((*td)["relation"], "up");
  EXPECT_EQ((*odbc_sink_settings("snk.teradata", with({{"table", "t"}, {"writeMode", "Upsert"}}), "up"))["write_mode"],
            "append");
  EXPECT_EQ(odbc_sink_settings("snk.teradata", with({{"table", "t"}, {"mode", "upsert"}}), "up").error().message(),
            "snk.teradata: upsert is not supported; use writeMode append or overwrite");
  EXPECT_EQ((*odbc_sink_settings("snk.db2", with({{"table", "t"}, {"mode", "upsert"}}), "up"))["mode"], "upsert");
  EXPECT_EQ(odbc_sink_settings("snk.db2", conn, "up").error().message(), "snk.db2: tableName required");
  EXPECT_EQ(odbc_sink_settings("snk.access", {{"path", "/a.mdb"}, {"table", "t"}}, "up").error().message(),
            "snk.access: tableName required");
  auto access = odbc_sink_settings("snk.access", {{"path", "/a.mdb"}, {"tableName", "t"}, {"password", ""}}, "up");
  EXPECT_EQ((*access)["mode"], "append");
  EXPECT_TRUE((*access)["password"].is_null());
  EXPECT_EQ(odbc_sink_settings("snk.db2", {{"table", "t"}}, "up").error().kind(), ErrorKind::Config);
}

}  // namespace
}  // namespace sorbel
