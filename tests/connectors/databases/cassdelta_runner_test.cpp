// snk.delta and src.cassandra through the real runner. The Delta table is written on a real
// folder and read back with our DuckDB through its log and Parquet files; the Cassandra node is
// served by the loopback fake of cql_fake.h, since no Cassandra or ScyllaDB server exists here.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/connectors/databases/cql_fake.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace b = testing_support::cql_bytes;
using testing_support::CqlFake;

// Runs two-node pipelines through the runner as a separate step and judges them by what they leave
// behind: exit code, printed text, files on disk and the queries a fake server received. Each test
// writes its pipeline into a temporary folder, runs there so that relative paths resolve inside
// it, and then reads the results back. two_nodes joins a source and a sink with a fixed edge, so
// the nodes passed in must have the ids from and to. The runs within a test build on each other,
// so their order matters.
std::string two_nodes(const std::string& source, const std::string& sink) {
  return R"({"nodes":[)" + source + "," + sink + R"(],"edges":[{"id":"e1","source":"from","target":"to"}]})";
}

// The rows of a Delta table as a reader finds them: every data file the log adds.
nlohmann::json delta_table_rows(const std::filesystem::path& dir, const std::filesystem::path& table) {
  std::vector<std::string> files;
  // Directory iteration has no defined order, so the commits are collected first and sorted
  // afterwards.
  std::vector<std::filesystem::path> commits;
  for (const auto& e : std::filesystem::directory_iterator(dir / table / "_delta_log"))
    if (e.path().extension() == ".json") commits.push_back(e.path());
  // Commit names are version numbers padded with zeros to a fixed width, so sorting them as text
  // is also sorting them by version.
  std::sort(commits.begin(), commits.end());
  for (const auto& commit : commits)
    for (const std::string& line : e2e::lines_of(e2e::read_text(commit))) {
      // A commit file holds one JSON action per line. Just the add actions are collected, which
      // gives the right rows for a table that is appended to and never has files removed.
      auto action = nlohmann::json::parse(line);
      if (action.contains("add"))
        files.push_back("'" + (table / action["add"]["path"].get<std::string>()).string() + "'");
    }
  // The file paths start at the table's folder, so DuckDB has to run in dir to find them. Sorting
  // by id and name makes the result independent of file order, and requires both columns in the
  // table.
  auto read = e2e::run_program(
      e2e::duckdb_bin(),
      {"-json", "-c", fmt::format("SELECT * FROM read_parquet([{}]) ORDER BY id, name", fmt::join(files, ", "))}, dir);
  // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
  // function that returns JSON.
  EXPECT_EQ(read.code, 0) << read.err;
  return nlohmann::json::parse(read.out);
}

TEST(CassDeltaRunner, CsvIntoDeltaTwiceAndReadBack) {
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "data" / "orders.csv", "id,name,amount\n1,Ada,12.5\n2,Grace,7\n");
  e2e::write_text(dir.path() / "p.json",
                  two_nodes(R"({"id":"from","type":"source","position":{"x":0,"y":0},"data":{"label":"Orders",
                              "componentId":"src.csv","properties":{"path":"data/orders.csv"}}})",
                            R"({"id":"to","type":"sink","position":{"x":1,"y":0},"data":{"label":"Lake",
                              "componentId":"snk.delta","properties":{"path":" lake/orders/ "}}})"));
  // The configured path is " lake/orders/ "; the message shows it without the spaces and the last
  // slash.
  auto first = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("delta: appended to lake/orders (created it)"), std::string::npos) << first.out;
  auto second = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("delta: appended to lake/orders"), std::string::npos) << second.out;
  // The first run's message begins with the same words, so the absence of "(created it)" is what
  // shows that the second run found the existing table.
  EXPECT_EQ(second.out.find("(created it)"), std::string::npos) << second.out;

  // Two runs over the same CSV append the same two rows twice. Rows that tie in the sort are
  // identical, so the order is still fixed. The CSV's 7 comes back as 7.0 because 12.5 makes the
  // column a double.
  EXPECT_EQ(delta_table_rows(dir.path(), "lake/orders"), nlohmann::json::parse(R"([
    {"id":1,"name":"Ada","amount":12.5},{"id":1,"name":"Ada","amount":12.5},
    {"id":2,"name":"Grace","amount":7.0},{"id":2,"name":"Grace","amount":7.0}])"));
  // The table's schema sits on the second line of version 0, hence index 1. It is itself JSON
  // stored as a string, so it is compared as text, including field order.
  const std::string schema = nlohmann::json::parse(
      e2e::lines_of(e2e::read_text(dir.path() / "lake/orders/_delta_log/00000000000000000000.json"))
          .at(1))["metaData"]["schemaString"];
  EXPECT_EQ(schema, R"({"type":"struct","fields":[{"name":"id","type":"long","nullable":true,"metadata":{}},)"
                    R"({"name":"name","type":"string","nullable":true,"metadata":{}},)"
                    R"({"name":"amount","type":"double","nullable":true,"metadata":{}}]})");

  // A CSV whose columns differ is refused, and the table keeps its three versions.
  e2e::write_text(dir.path() / "data" / "orders.csv", "id,label\n3,x\n");
  // The pipeline file is unchanged; the difference in columns comes from the rewritten CSV alone.
  auto refused = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE((refused.out + refused.err)
                .find("the input does not match the table at lake/orders: the table has no "
                      "column label; the input has no column name, amount"),
            std::string::npos)
      << refused.out << refused.err;
  // Adds one for each .json file. Two successful runs account for the three commits, so a fourth
  // would mean that the refused run had written to the log.
  int commits = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "lake/orders/_delta_log"))
    commits += e.path().extension() == ".json";
  EXPECT_EQ(commits, 3);
}

TEST(CassDeltaRunner, CassandraSourceAgainstTheFake) {
  // Stands in for the server and accepts the login reader with the given password. A USE statement
  // gets a keyspace answer and any other text gets the same two rows, so the fake would not notice
  // a wrong SELECT; the recorded queries are checked for that.
  CqlFake fake(
      [](const CqlFake::Query& q, std::size_t) -> CqlFake::Answer {
        if (q.text.starts_with("USE ")) return {0x08, b::set_keyspace_result("app")};
        return {0x08, b::rows_result({{"id", b::u16(0x0009)}, {"name", b::u16(0x000D)}, {"seen", b::u16(0x000B)}},
                                     {{b::i32(2), std::string("Grace"), b::i64(1714566600250)},
                                      {b::i32(1), std::string("O'Brien"), std::nullopt}})};
      },
      std::pair<std::string, std::string>{"reader", "cql-e2e-secret"});
  e2e::TempDir dir;
  // Keeps the good and the bad pipeline identical except for the password, so a different outcome
  // can come only from the login.
  auto pipeline = [&](const std::string& password) {
    return two_nodes(R"({"id":"from","type":"source","position":{"x":0,"y":0},"data":{"label":"People",
                       "componentId":"src.cassandra","properties":{"contactPoints":")" +
                         fake.point() + R"(","keyspace":"app","tableName":"people","user":"reader","password":")" +
                         password + R"("}}})",
                     R"({"id":"to","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out",
                       "componentId":"snk.csv","properties":{"path":"out.csv"}}})");
  };
  e2e::write_text(dir.path() / "p.json", pipeline("cql-e2e-secret"));
  auto run = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("cassandra: materialized 2 rows into from"), std::string::npos) << run.out;
  const auto queries = fake.queries();
  // Asserted before indexing, and exact: one USE for the keyspace, then the SELECT built from
  // keyspace and tableName.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].text, "USE app");
  EXPECT_EQ(queries[1].text, "SELECT * FROM app.people");
  // Rows keep the server's order, 2 before 1. The time 1714566600250 is in milliseconds since 1970
  // and prints as 12:30:00.25, and the null becomes an empty last field.
  EXPECT_EQ(e2e::read_text(dir.path() / "out.csv"), "id,name,seen\n2,Grace,2024-05-01 12:30:00.25\n1,O'Brien,\n");

  e2e::write_text(dir.path() / "wrong.json", pipeline("not-the-cql-password"));
  auto wrong = e2e::run_runner({"--pipeline", "wrong.json"}, dir.path());
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE((wrong.out + wrong.err).find("refused the login of user 'reader'"), std::string::npos)
      << wrong.out << wrong.err;
  // Checks both runs for both passwords on both output streams, so the good password may not leak
  // through the failing run either.
  for (const auto* r : {&run, &wrong})
    for (std::string_view secret : {"cql-e2e-secret", "not-the-cql-password"}) {
      EXPECT_EQ(r->out.find(secret), std::string::npos) << r->out;
      EXPECT_EQ(r->err.find(secret), std::string::npos) << r->err;
    }
  // Nor in anything the runs left in the workspace besides the pipelines themselves.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    // The two pipeline files at the top of the folder contain a password by design and are
    // skipped. A .json file in a subfolder is still read, since a run may have written it.
    if (!e.is_regular_file() || (e.path().extension() == ".json" && e.path().parent_path() == dir.path())) continue;
    const std::string text = e2e::read_text(e.path());
    for (std::string_view secret : {"cql-e2e-secret", "not-the-cql-password"})
      EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace sorbel
