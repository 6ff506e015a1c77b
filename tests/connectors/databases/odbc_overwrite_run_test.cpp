// Overwriting a table through the DB2 and Teradata sinks with the real runner, through the SQLite
// ODBC driver (no DB2 or Teradata driver exists on this platform; the SQLite driver takes their
// SQL): a row the database refuses half-way through fails the run and leaves the table with its
// earlier rows, neither emptied nor half filled; and a DuckDB program that does not run its
// script fails the run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/odbc/reader.h"
#include "engine/exec/duckdb/driver.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kOverwriteSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

std::string overwrite_connection(const fs::path& file) {
  return std::string("Driver=") + kOverwriteSqliteDriver + ";Database=" + file.string() + ";";
}

// people (src.teradata) -> copy (`sink` into people_copy, overwriting)
std::string overwrite_pipeline(const std::string& from, const std::string& sink, const Json& sink_props) {
  Json props = sink_props;
  props["tableName"] = "people_copy";
  Json doc = {{"nodes",
               {{{"id", "people"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                 {"data", {{"label", "People"}, {"componentId", "src.teradata"},
                           {"properties", {{"connectionString", from}, {"tableName", "people"}}}}}},
                {{"id", "copy"}, {"type", "sink"}, {"position", {{"x", 1}, {"y", 0}}},
                 {"data", {{"label", "Copy"}, {"componentId", sink}, {"properties", props}}}}}},
              {"edges", {{{"id", "e1"}, {"source", "people"}, {"target", "copy"}}}}};
  return doc.dump();
}

void run_statements(const std::string& connection, std::initializer_list<const char*> statements) {
  auto session = odbc_connect("test", connection);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  for (const char* s : statements) ASSERT_FALSE((*session)->execute(s).has_value()) << s;
}

std::vector<Json> copied_rows(const fs::path& dir, const std::string& connection) {
  EngineContext ctx = new_run_handle(duckdb_bin());
  const std::string db = (dir / "check.duckdb").string();
  auto read = odbc_fetch_rows(ctx, db, "check", connection, "SELECT id, name FROM people_copy ORDER BY id", 10, "c");
  EXPECT_TRUE(read.has_value()) << read.error().message();
  auto rows = duckdb_query_json_rows(ctx, db, "SELECT id::INTEGER AS id, name FROM c ORDER BY id");
  EXPECT_TRUE(rows.has_value());
  std::vector<Json> out;
  if (rows)
    for (const JsonValue& r : *rows) out.push_back(r.get());
  std::error_code ec;
  fs::remove(dir / "check.duckdb", ec);
  return out;
}

struct OverwriteSinkCase {
  const char* name;
  const char* component;
  const char* mode_key;
};

class OdbcOverwriteRun : public testing::TestWithParam<OverwriteSinkCase> {};

TEST_P(OdbcOverwriteRun, ARowRefusedHalfWayLeavesTheEarlierRows) {
  TempDir dir;
  const std::string from = overwrite_connection(dir.path() / "from.db");
  const std::string to = overwrite_connection(dir.path() / "to.db");
  run_statements(from, {"CREATE TABLE people (id INTEGER, name VARCHAR(20))",
                        "INSERT INTO people VALUES (1, 'Ann'), (2, 'refused'), (3, 'Cy')"});
  run_statements(to, {"CREATE TABLE people_copy (id INTEGER, name VARCHAR(20) CHECK (name <> 'refused'))",
                      "INSERT INTO people_copy VALUES (10, 'old'), (11, 'older')"});
  const std::vector<Json> before{Json{{"id", 10}, {"name", "old"}}, Json{{"id", 11}, {"name", "older"}}};
  ASSERT_EQ(copied_rows(dir.path(), to), before);

  write_text(dir.path() / "copy.json",
             overwrite_pipeline(from, GetParam().component,
                                Json{{"connectionString", to}, {GetParam().mode_key, "overwrite"}}));
  auto run = run_runner({"--pipeline", "copy.json"}, dir.path());
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("insert row 2: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(nothing was written: the table keeps its earlier rows)"), std::string::npos) << run.out;
  EXPECT_EQ(copied_rows(dir.path(), to), before);

  // Without the refused row the same write replaces the table whole.
  run_statements(from, {"DELETE FROM people WHERE id = 2"});
  auto again = run_runner({"--pipeline", "copy.json"}, dir.path());
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(copied_rows(dir.path(), to),
            (std::vector<Json>{Json{{"id", 1}, {"name", "Ann"}}, Json{{"id", 3}, {"name", "Cy"}}}));
}

INSTANTIATE_TEST_SUITE_P(Sinks, OdbcOverwriteRun,
                         testing::Values(OverwriteSinkCase{"db2", "snk.db2", "mode"},
                                         OverwriteSinkCase{"teradata", "snk.teradata", "writeMode"}),
                         [](const auto& i) { return std::string(i.param.name); });

// The source lands its rows through the spill and the sink reads them back through DuckDB: a
// program that takes the script and exits 0 without running it must fail the run, not let it
// report rows it never moved.
TEST(OdbcNativeRun, ADuckDbThatExitsZeroDoingNothingFailsTheRun) {
  TempDir dir;
  const std::string from = overwrite_connection(dir.path() / "from.db");
  const std::string to = overwrite_connection(dir.path() / "to.db");
  run_statements(from, {"CREATE TABLE people (id INTEGER, name VARCHAR(20))",
                        "INSERT INTO people VALUES (1, 'Ann'), (2, 'Bo')"});
  run_statements(to, {"CREATE TABLE people_copy (id INTEGER, name VARCHAR(20))",
                      "INSERT INTO people_copy VALUES (10, 'old')"});
  const fs::path idle = dir.path() / "idle-duckdb";
  write_text(idle, "#!/bin/sh\ncat >/dev/null\nexit 0\n");
  fs::permissions(idle, fs::perms::owner_all);
  write_text(dir.path() / "copy.json",
             overwrite_pipeline(from, "snk.teradata", Json{{"connectionString", to}, {"writeMode", "overwrite"}}));

  auto run = run_runner({"--pipeline", "copy.json", "--duckdb", idle.string()}, dir.path());
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\nstatus   : error\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("DuckDB exited without finishing its script: the completion marker was not written"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(copied_rows(dir.path(), to), (std::vector<Json>{Json{{"id", 10}, {"name", "old"}}}));
}

}  // namespace
}  // namespace sorbel::e2e
