// The ODBC stages through the real runner: a Teradata source read through the SQLite ODBC
// driver feeds a DB2 sink that writes through the same driver into another file (no Teradata
// or DB2 driver exists on this platform; the SQLite driver takes their SQL).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/odbc/reader.h"
#include "engine/exec/duckdb/driver.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

std::string sqlite_connection(const fs::path& file) {
  return std::string("Driver=") + kSqliteDriver + ";Database=" + file.string() + ";";
}

std::string copy_pipeline(const std::string& from, const std::string& table, const std::string& to) {
  Json doc = {{"nodes",
               {{{"id", "people"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                 {"data", {{"label", "People"}, {"componentId", "src.teradata"},
                           {"properties", {{"connectionString", from}, {"tableName", table}, {"batchSize", 2}}}}}},
                {{"id", "copy"}, {"type", "sink"}, {"position", {{"x", 1}, {"y", 0}}},
                 {"data", {{"label", "Copy"}, {"componentId", "snk.db2"},
                           {"properties", {{"connectionString", to}, {"tableName", "people_copy"},
                                           {"mode", "overwrite"}}}}}}}},
              {"edges", {{{"id", "e1"}, {"source", "people"}, {"target", "copy"}}}}};
  return doc.dump();
}

TEST(OdbcRunner, TeradataSourceFeedsDb2SinkAndUnplainTableNamesAreRefused) {
  TempDir dir;
  const std::string from = sqlite_connection(dir.path() / "from.db");
  const std::string to = sqlite_connection(dir.path() / "to.db");
  {
    auto session = odbc_connect("test", from);
    ASSERT_TRUE(session.has_value()) << session.error().message();
    for (const char* s : {"CREATE TABLE people (id INTEGER, name VARCHAR(20), score DOUBLE)",
                          "INSERT INTO people VALUES (1, 'Ann', 1.5), (2, 'O''Neil', NULL), (3, NULL, 3)"})
      ASSERT_FALSE((*session)->execute(s).has_value()) << s;
  }
  write_text(dir.path() / "copy.json", copy_pipeline(from, "people", to));
  auto run = run_runner({"--pipeline", "copy.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  EngineContext ctx = new_run_handle(duckdb_bin());
  const std::string db = (dir.path() / "check.duckdb").string();
  auto read = odbc_fetch_rows(ctx, db, "check", to, "SELECT id, name, score FROM people_copy ORDER BY id", 10, "c");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, "check: materialized 3 rows into c");
  auto rows = duckdb_query_json_rows(ctx, db, "SELECT id::INTEGER AS id, name, score::DOUBLE AS score FROM c");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].get(), (Json{{"id", 2}, {"name", "O'Neil"}, {"score", nullptr}}));

  // A table name the source would splice unquoted must be a plain name.
  write_text(dir.path() / "bad.json", copy_pipeline(from, "people; DROP TABLE people", to));
  auto refused = run_runner({"--pipeline", "bad.json"}, dir.path());
  EXPECT_NE(refused.code, 0);
  EXPECT_NE((refused.out + refused.err).find("is not a plain name"), std::string::npos) << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err).find("people"), std::string::npos);
}


// src.access through Debian's MDB Tools driver (odbc-mdbtools), named by a data source of the
// test's own odbc.ini: the driver is reached, and its diagnostic, whose SQLSTATE the driver
// leaves as a NUL and four zeros, comes out with that byte written out rather than raw.
TEST(OdbcRunner, AccessReachesTheMdbToolsDriverThroughADataSourceAndItsStateIsPrintable) {
  TempDir dir;
  write_text(dir.path() / "odbc.ini", "[no_file]\nDriver=MDBTools\n");
  write_text(dir.path() / "p.json", R"({"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.access","properties":{"dsn":"no_file","tableName":"t"}}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"out"}]})");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), {{"ODBCINI", (dir.path() / "odbc.ini").string()}});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("State: \\x000000, Native error: 1, Message: Could not find Database parameter in 'DSN=no_file;'"),
            std::string::npos)
      << r.out;
  EXPECT_EQ((r.out + r.err).find('\0'), std::string::npos);
}

}  // namespace
}  // namespace sorbel::e2e
