// An incremental load from a database table through the real runner and the SQLite ODBC driver
// (no DB2 driver exists on this platform; the SQLite driver takes its SQL): once a watermark is
// saved, the server is asked only for the rows past it, and the rows loaded and the state saved
// are the same as when every row is fetched and filtered here.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/odbc/reader.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kIncrementalSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

std::string incremental_connection(const fs::path& file) {
  return std::string("Driver=") + kIncrementalSqliteDriver + ";Database=" + file.string() + ";";
}

void run_incremental_statements(const std::string& connection, std::initializer_list<const char*> statements) {
  auto session = odbc_connect("test", connection);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  for (const char* s : statements) ASSERT_FALSE((*session)->execute(s).has_value()) << s;
}

// orders (src.db2, a table) -> fresh (xf.incremental on id) -> out.csv, and, when `also_all`,
// orders -> all.csv as well.
std::string incremental_pipeline(const std::string& connection, bool also_all) {
  Json nodes = {{{"id", "orders"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                 {"data", {{"label", "Orders"}, {"componentId", "src.db2"},
                           {"properties", {{"connectionString", connection}, {"tableName", "orders"}}}}}},
                {{"id", "fresh"}, {"type", "transform"}, {"position", {{"x", 1}, {"y", 0}}},
                 {"data", {{"label", "New orders"}, {"componentId", "xf.incremental"},
                           {"properties", {{"column", "id"}}}}}},
                {{"id", "out"}, {"type", "sink"}, {"position", {{"x", 2}, {"y", 0}}},
                 {"data", {{"label", "Out"}, {"componentId", "snk.csv"}, {"properties", {{"path", "out.csv"}}}}}}};
  Json edges = {{{"id", "e1"}, {"source", "orders"}, {"target", "fresh"}},
                {{"id", "e2"}, {"source", "fresh"}, {"target", "out"}}};
  if (also_all) {
    nodes.push_back({{"id", "all"}, {"type", "sink"}, {"position", {{"x", 1}, {"y", 1}}},
                     {"data", {{"label", "All"}, {"componentId", "snk.csv"}, {"properties", {{"path", "all.csv"}}}}}});
    edges.push_back({{"id", "e3"}, {"source", "orders"}, {"target", "all"}});
  }
  return Json{{"nodes", nodes}, {"edges", edges}}.dump();
}

std::vector<std::string> csv_body(const fs::path& file) {
  auto lines = lines_of(read_text(file));
  if (!lines.empty()) lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(OdbcIncrementalRun, OnlyRowsPastTheSavedMarkAreFetched) {
  TempDir dir;
  const std::string db = incremental_connection(dir.path() / "shop.db");
  run_incremental_statements(db, {"CREATE TABLE orders (id INTEGER, item VARCHAR(20))",
                                  "INSERT INTO orders VALUES (1, 'a'), (2, 'b'), (3, 'c')"});
  write_text(dir.path() / "p.json", incremental_pipeline(db, false));
  write_text(dir.path() / "both.json", incremental_pipeline(db, true));

  auto first = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(csv_body(dir.path() / "out.csv"), (std::vector<std::string>{"1,a", "2,b", "3,c"}));

  run_incremental_statements(db, {"INSERT INTO orders VALUES (4, 'd'), (5, 'e')"});
  auto second = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(csv_body(dir.path() / "out.csv"), (std::vector<std::string>{"4,d", "5,e"}));
  // The source itself received only the two new rows: the server did the filtering.
  EXPECT_NE(second.out.find("db2: materialized 2 rows into orders"), std::string::npos) << second.out << second.err;
  const std::string state = read_text(dir.path() / "state" / "p" / "fresh.json");
  EXPECT_NE(state.find("\"value\": \"5\""), std::string::npos) << state;

  // A source that feeds another node as well keeps every row for it.
  run_incremental_statements(db, {"INSERT INTO orders VALUES (6, 'f')"});
  auto shared = run_runner({"--pipeline", "both.json", "--name", "p"}, dir.path());
  ASSERT_EQ(shared.code, 0) << shared.out << shared.err;
  EXPECT_EQ(csv_body(dir.path() / "out.csv"), (std::vector<std::string>{"6,f"}));
  EXPECT_EQ(csv_body(dir.path() / "all.csv").size(), 6u);
}

}  // namespace
}  // namespace sorbel::e2e
