// The upsert write mode of the Postgres and MySQL sinks. DuckDB's postgres and mysql extensions
// cannot be installed here, so the DuckDB scripts are checked as exact text; the statements the
// server runs are run for real on a private PostgreSQL and a private MariaDB, against a staging
// table the test fills itself.

#include <gtest/gtest.h>

#include "engine/connectors/databases/postgres/upsert_sink.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/private_postgres.h"

namespace sorbel {
namespace {

UpsertSinkSettings upsert_case(UpsertDialect dialect, std::vector<std::string> keys,
                            std::optional<std::string> delete_column = std::nullopt,
                            std::string delete_value = "delete") {
  UpsertSinkSettings s;
  s.setup_sql = "ATTACH 'x' AS sorbel_dst; ";
  s.dialect = dialect;
  s.relation = "daily-orders.eu";
  s.node_id = "out";
  s.target = "sorbel_dst.\"public\".\"orders\"";
  s.table = "orders";
  s.conflict_columns = std::move(keys);
  s.delete_column = std::move(delete_column);
  s.delete_value = std::move(delete_value);
  return s;
}

TEST(UpsertStatements, PerDialectAndShape) {
  const std::vector<std::string> cols{"id", "name", "op"};
  const std::string S = "sorbel_upsert_staging_daily_orders_eu_out";
  // PostgreSQL stages beside the target: public when no schema is named.
  const std::string PS = "\"public\"." + S;
  struct Case {
    const char* what;
    UpsertSinkSettings s;
    std::vector<std::string> columns;
    std::vector<std::string> expected;
  };
  UpsertSinkSettings in_schema = upsert_case(UpsertDialect::MySql, {"id"});
  in_schema.schema = "shop";
  UpsertSinkSettings odd_names = upsert_case(UpsertDialect::MySql, {"i`d"});
  UpsertSinkSettings pg_schema = upsert_case(UpsertDialect::Postgres, {"id"});
  pg_schema.target = "sorbel_dst.\"sa\"\"les\".\"orders\"";
  pg_schema.schema = "sa\"les";
  const Case cases[] = {
      {"postgres update", upsert_case(UpsertDialect::Postgres, {"id"}), {"id", "name"},
       {"INSERT INTO \"public\".\"orders\" (\"id\", \"name\") SELECT \"id\", \"name\" FROM " + PS +
        " ON CONFLICT (\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\"; DROP TABLE " + PS + ";"}},
      {"postgres every column a key", upsert_case(UpsertDialect::Postgres, {"id", "name"}), {"id", "name"},
       {"INSERT INTO \"public\".\"orders\" (\"id\", \"name\") SELECT \"id\", \"name\" FROM " + PS +
        " ON CONFLICT (\"id\", \"name\") DO NOTHING; DROP TABLE " + PS + ";"}},
      {"postgres delete column, quote in the value", upsert_case(UpsertDialect::Postgres, {"id"}, "op", "it's gone"),
       cols,
       {"DELETE FROM \"public\".\"orders\" WHERE (\"id\") IN (SELECT \"id\" FROM " + PS +
        " WHERE \"op\" = 'it''s gone'); INSERT INTO \"public\".\"orders\" (\"id\", \"name\") SELECT \"id\", \"name\" "
        "FROM " + PS + " WHERE (\"op\" IS NULL OR \"op\" <> 'it''s gone') ON CONFLICT (\"id\") DO UPDATE SET "
        "\"name\" = EXCLUDED.\"name\"; DROP TABLE " + PS + ";"}},
      {"postgres schema", pg_schema, {"id", "name"},
       {"INSERT INTO \"sa\"\"les\".\"orders\" (\"id\", \"name\") SELECT \"id\", \"name\" FROM \"sa\"\"les\"." + S +
        " ON CONFLICT (\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\"; DROP TABLE \"sa\"\"les\"." + S + ";"}},
      {"mysql update", upsert_case(UpsertDialect::MySql, {"id"}), {"id", "name"},
       {"INSERT INTO `orders` (`id`, `name`) SELECT `id`, `name` FROM " + S +
            " ON DUPLICATE KEY UPDATE `name` = VALUES(`name`)",
        "DROP TABLE " + S}},
      {"mysql every column a key", upsert_case(UpsertDialect::MySql, {"id", "name"}), {"id", "name"},
       {"INSERT IGNORE INTO `orders` (`id`, `name`) SELECT `id`, `name` FROM " + S, "DROP TABLE " + S}},
      {"mysql delete column", upsert_case(UpsertDialect::MySql, {"id"}, "op", "it's"), cols,
       {"DELETE FROM `orders` WHERE (`id`) IN (SELECT `id` FROM " + S + " WHERE `op` = 'it''s')",
        "INSERT INTO `orders` (`id`, `name`) SELECT `id`, `name` FROM " + S +
            " WHERE (`op` IS NULL OR `op` <> 'it''s') ON DUPLICATE KEY UPDATE `name` = VALUES(`name`)",
        "DROP TABLE " + S}},
      {"mysql delete column, keys only", upsert_case(UpsertDialect::MySql, {"id", "name"}, "op"), cols,
       {"DELETE FROM `orders` WHERE (`id`, `name`) IN (SELECT `id`, `name` FROM " + S + " WHERE `op` = 'delete')",
        "INSERT IGNORE INTO `orders` (`id`, `name`) SELECT `id`, `name` FROM " + S +
            " WHERE (`op` IS NULL OR `op` <> 'delete')",
        "DROP TABLE " + S}},
      // MySQL reads a backslash as an escape inside a literal: it is doubled too.
      {"mysql backslash in the delete value", upsert_case(UpsertDialect::MySql, {"id", "name"}, "op", "x\\"), cols,
       {"DELETE FROM `orders` WHERE (`id`, `name`) IN (SELECT `id`, `name` FROM " + S + " WHERE `op` = 'x\\\\')",
        "INSERT IGNORE INTO `orders` (`id`, `name`) SELECT `id`, `name` FROM " + S +
            " WHERE (`op` IS NULL OR `op` <> 'x\\\\')",
        "DROP TABLE " + S}},
      {"mysql schema", in_schema, {"id", "name"},
       {"INSERT INTO `shop`.`orders` (`id`, `name`) SELECT `id`, `name` FROM " + S +
            " ON DUPLICATE KEY UPDATE `name` = VALUES(`name`)",
        "DROP TABLE " + S}},
      {"mysql backticks in names", odd_names, {"i`d", "na`me"},
       {"INSERT INTO `orders` (`i``d`, `na``me`) SELECT `i``d`, `na``me` FROM " + S +
            " ON DUPLICATE KEY UPDATE `na``me` = VALUES(`na``me`)",
        "DROP TABLE " + S}},
  };
  for (const Case& c : cases) EXPECT_EQ(upsert_server_statements(c.s, c.columns), c.expected) << c.what;
}

TEST(UpsertStatements, ScriptsStagingNamesAndQuoting) {
  // The delete value's quote is doubled in the statement, and every quote once more inside the
  // CALL literal.
  const UpsertSinkSettings pg = upsert_case(UpsertDialect::Postgres, {"id"}, "op", "it's");
  const std::string statement = upsert_server_statements(pg, {"id", "op"}).front();
  EXPECT_NE(statement.find("'it''s'"), std::string::npos);
  const std::string call = remote_execute_script("SECRET; ", pg.setup_sql, "postgres_execute", statement);
  EXPECT_TRUE(call.starts_with("SECRET; ATTACH 'x' AS sorbel_dst; CALL postgres_execute('sorbel_dst', 'DELETE FROM"))
      << call;
  EXPECT_NE(call.find("= ''it''''s''"), std::string::npos) << call;
  EXPECT_TRUE(call.ends_with(";');")) << call;

  EXPECT_EQ(upsert_copy_script(pg, ""),
            "ATTACH 'x' AS sorbel_dst; DROP TABLE IF EXISTS sorbel_dst.\"public\".sorbel_upsert_staging_daily_orders_eu_out; "
            "CREATE TABLE sorbel_dst.\"public\".sorbel_upsert_staging_daily_orders_eu_out AS SELECT * FROM "
            "\"daily-orders.eu\" WHERE 1=0; INSERT INTO sorbel_dst.\"public\".sorbel_upsert_staging_daily_orders_eu_out "
            "SELECT * FROM \"daily-orders.eu\";");
  const UpsertSinkSettings my = upsert_case(UpsertDialect::MySql, {"id"});
  EXPECT_NE(upsert_copy_script(my, "").find("CREATE TABLE sorbel_dst.sorbel_upsert_staging_daily_orders_eu_out AS"),
            std::string::npos);

  // Two sinks reading one relation into one database stage apart, and a multi-byte character is
  // one "_".
  EXPECT_NE(upsert_staging_name("orders", "to_pg_a"), upsert_staging_name("orders", "to_pg_b"));
  EXPECT_EQ(upsert_staging_name("café-1", "n"), "sorbel_upsert_staging_caf__1_n");
}

TEST(UpsertSinkStage, ReadsTheCompilersSettingsAndFailsWithoutColumns) {
  const Json stored = Json::parse(R"({"setup_sql":"S; ","target":"sorbel_dst.\"sales\".\"t\"","relation":"up",
    "node_id":"sink_1","schema_name":"sales","table_name":"t","conflict_columns":["id"],"delete_column":null,
    "delete_value":"delete","family":1})");
  auto s = upsert_sink_settings(stored);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->dialect, UpsertDialect::MySql);
  EXPECT_EQ(s->schema, std::optional<std::string>("sales"));
  EXPECT_EQ(upsert_server_statements(*s, {"id", "v"}).front(),
            "INSERT INTO `sales`.`t` (`id`, `v`) SELECT `id`, `v` FROM sorbel_upsert_staging_up_sink_1 ON DUPLICATE "
            "KEY UPDATE `v` = VALUES(`v`)");

  testing_support::DatabaseStageRun run;
  auto missing = run.call("run_upsert_sink", stored, "sink_1");
  ASSERT_FALSE(missing);
  // DESCRIBE of a relation that does not exist fails in DuckDB before anything is attached.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Query);

  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT 1 AS id WHERE false;"), "");
  // Without the mysql extension the copy step fails, with DuckDB's own error.
  auto copy = run.call("run_upsert_sink", stored, "sink_1");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), ErrorKind::Query);
}

// Runs the statements on a real server after filling the staging table as DuckDB would.
TEST(UpsertOnServers, PostgresMergesUpdatesInsertsAndDeletes) {
  testing_pg::PrivatePostgres pg;
  std::string why = pg.start();
  if (why == "skip") GTEST_SKIP() << "PostgreSQL is not installed";
  ASSERT_EQ(why, "") << why;
  struct Stop {
    testing_pg::PrivatePostgres& pg;
    ~Stop() { pg.stop(); }
  } stop{pg};

  UpsertSinkSettings s = upsert_case(UpsertDialect::Postgres, {"id"}, "op", "it's gone");
  s.target = "sorbel_dst.\"sales\".\"orders\"";
  s.schema = "sales";
  // Staged in the target's schema, where the merge finds it.
  const std::string staging = upsert_remote_staging(s);
  EXPECT_EQ(staging, "\"sales\"." + upsert_staging_name(s.relation, s.node_id));
  ASSERT_EQ(pg.try_sql("CREATE SCHEMA sales; CREATE TABLE sales.orders (id int PRIMARY KEY, name text);"
                       "INSERT INTO sales.orders VALUES (1, 'old'), (2, 'keep'), (3, 'remove');"),
            "");
  ASSERT_EQ(pg.try_sql("CREATE TABLE " + staging + " (id int, name text, op text);"
                       "INSERT INTO " + staging + " VALUES (1, 'new', NULL), (3, 'x', 'it''s gone'), (4, 'added', 'upsert');"),
            "");
  for (const std::string& statement : upsert_server_statements(s, {"id", "name", "op"}))
    ASSERT_EQ(pg.try_sql(statement), "") << statement;
  EXPECT_EQ(pg.scalar("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM sales.orders"),
            "1=new,2=keep,4=added");
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM pg_tables WHERE tablename = '" + upsert_staging_name(s.relation, s.node_id) + "'"),
            "0");

  // Every column a key: existing rows stay, new ones arrive.
  UpsertSinkSettings keys_only = upsert_case(UpsertDialect::Postgres, {"id", "name"});
  keys_only.target = "sorbel_dst.\"sales\".\"pairs\"";
  keys_only.schema = "sales";
  ASSERT_EQ(pg.try_sql("CREATE TABLE sales.pairs (id int, name text, PRIMARY KEY (id, name));"
                       "INSERT INTO sales.pairs VALUES (1, 'a');"
                       "CREATE TABLE " + staging + " (id int, name text);"
                       "INSERT INTO " + staging + " VALUES (1, 'a'), (2, 'b');"),
            "");
  for (const std::string& statement : upsert_server_statements(keys_only, {"id", "name"}))
    ASSERT_EQ(pg.try_sql(statement), "") << statement;
  EXPECT_EQ(pg.scalar("SELECT string_agg(id || name, ',' ORDER BY id) FROM sales.pairs"), "1a,2b");
}

TEST(UpsertOnServers, MariaDbMergesUpdatesInsertsAndDeletes) {
  testing_mariadb::PrivateMariaDb db;
  std::string why = db.start();
  if (why == "skip") GTEST_SKIP() << "MariaDB is not installed";
  ASSERT_EQ(why, "") << why;

  UpsertSinkSettings s = upsert_case(UpsertDialect::MySql, {"id"}, "op", "it's \\gone");
  s.table = "orders";
  const std::string staging = upsert_staging_name(s.relation, s.node_id);
  ASSERT_EQ(db.try_sql("CREATE DATABASE shop"), "");
  ASSERT_EQ(db.try_sql("CREATE TABLE orders (id int PRIMARY KEY, `na``me` text);"
                       "INSERT INTO orders VALUES (1, 'old'), (2, 'keep'), (3, 'remove');"
                       "CREATE TABLE " + staging + " (id int, `na``me` text, op text);"
                       "INSERT INTO " + staging +
                           " VALUES (1, 'new', NULL), (3, 'x', 'it''s \\\\gone'), (4, 'added', 'upsert'),"
                           " (2, 'not deleted', 'it''s gone')",
                       "shop"),
            "");
  for (const std::string& statement : upsert_server_statements(s, {"id", "na`me", "op"}))
    ASSERT_EQ(db.try_sql(statement, "shop"), "") << statement;
  EXPECT_EQ(db.rows("SELECT id, `na``me` FROM orders ORDER BY id", "shop"),
            (std::vector<std::string>{"1|new", "2|not deleted", "4|added"}));
  EXPECT_EQ(db.rows("SHOW TABLES LIKE 'sorbel_upsert%'", "shop"), std::vector<std::string>{});

  // Every data column a key: INSERT IGNORE keeps the existing row.
  UpsertSinkSettings keys_only = upsert_case(UpsertDialect::MySql, {"id", "na`me"});
  keys_only.table = "orders";
  ASSERT_EQ(db.try_sql("CREATE TABLE " + staging + " (id int, `na``me` text);"
                       "INSERT INTO " + staging + " VALUES (1, 'ignored'), (5, 'five')",
                       "shop"),
            "");
  for (const std::string& statement : upsert_server_statements(keys_only, {"id", "na`me"}))
    ASSERT_EQ(db.try_sql(statement, "shop"), "") << statement;
  EXPECT_EQ(db.rows("SELECT id, `na``me` FROM orders ORDER BY id", "shop"),
            (std::vector<std::string>{"1|new", "2|not deleted", "4|added", "5|five"}));
}

}  // namespace
}  // namespace sorbel
