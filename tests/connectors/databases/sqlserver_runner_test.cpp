// snk.sqlserver and src.sqlserver through the real runner, against the loopback TDS server of
// tds_fake.h (no SQL Server can run here): a CSV file into the sink, the source into a CSV file,
// and the source in a runner whose tds bridge is missing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/connectors/databases/tds_fake.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using testing_support::TdsFake;
using testing_support::TdsReply;
using testing_support::TdsType;

// Distinctive enough to be searched for in the runner's output, where it must not appear.
constexpr const char* kSqlServerPassword = "sql-e2e-secret";

// Connection properties under the names a pipeline file uses, for either component. "encrypt" is
// false because the fake offers no encryption and a client that requires it would stop at the
// handshake.
Json sqlserver_node_props(const TdsFake& fake) {
  return Json{{"host", "127.0.0.1"}, {"port", fake.port()}, {"user", "sa"},
              {"password", kSqlServerPassword}, {"database", "shop"}, {"encrypt", false}};
}

// Returns a pipeline document with one edge between two nodes. The source's id "from" is also the
// relation named in the runner's message "materialized 2 rows into from". The extra pair of braces
// around the edge makes "edges" an array of one object; without it the JSON library would build a
// plain object.
std::string sqlserver_two_nodes(const std::string& source, Json source_props, const std::string& sink, Json sink_props) {
  Json doc = {{"nodes",
               {{{"id", "from"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                 {"data", {{"label", "From"}, {"componentId", source}, {"properties", source_props}}}},
                {{"id", "to"}, {"type", "sink"}, {"position", {{"x", 1}, {"y", 0}}},
                 {"data", {{"label", "To"}, {"componentId", sink}, {"properties", sink_props}}}}}},
              {"edges", {{{"id", "e1"}, {"source", "from"}, {"target", "to"}}}}};
  return doc.dump();
}

// Runs two pipelines against one fake, so the statements and logins recorded by the second run
// follow those of the first.
TEST(SqlServerRunner, CsvIntoSqlServerAndBackIntoCsv) {
  TdsFake fake([](const std::string& sql, std::size_t) {
    TdsReply reply;
    // The statements of the sink get a reply without a result set; only the source's query
    // receives rows. The null date in the second row checks how NULL reaches the CSV file.
    if (sql.starts_with("SELECT"))
      reply.results.push_back({{{"id", TdsType::Int}, {"name", TdsType::NVarChar}, {"born", TdsType::Date}},
                               {Json::parse(R"([1, "Ada", "1815-12-10"])"), Json::parse(R"([2, "Zoë", null])")}});
    return reply;
  });
  TempDir dir;
  write_text(dir.path() / "people.csv", "id,name\n1,Ada\n2,Zoë\n");

  Json sink = sqlserver_node_props(fake);
  sink["tableName"] = "people";
  // Selects the native path in append mode, which sends no transaction statements: the table
  // creation and one INSERT make up the two batches expected below.
  sink["bulk"] = false;
  write_text(dir.path() / "forward.json",
             sqlserver_two_nodes("src.csv", {{"path", (dir.path() / "people.csv").string()}}, "snk.sqlserver", sink));
  auto forward = run_runner({"--pipeline", "forward.json"}, dir.path());
  ASSERT_EQ(forward.code, 0) << forward.out << forward.err;
  EXPECT_NE(forward.out.find("sqlserver: inserted 2 rows into [shop].[dbo].[people]"), std::string::npos) << forward.out;
  ASSERT_EQ(fake.batches().size(), 2u);
  EXPECT_EQ(fake.batches()[1], "INSERT INTO [shop].[dbo].[people] ([id], [name]) VALUES (1, N'Ada'), (2, N'Zoë')");
  EXPECT_NE(forward.err.find("sorbel: sqlserver: encrypt is off"), std::string::npos) << forward.err;

  Json source = sqlserver_node_props(fake);
  source["query"] = "SELECT id, name, born FROM people";
  write_text(dir.path() / "back.json",
             sqlserver_two_nodes("src.sqlserver", source, "snk.csv", {{"path", (dir.path() / "out.csv").string()}}));
  auto back = run_runner({"--pipeline", "back.json"}, dir.path());
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("sqlserver: materialized 2 rows into from"), std::string::npos) << back.out;
  EXPECT_EQ(fake.batches().back(), "SELECT id, name, born FROM people");
  // The NULL date ends up as an empty field, hence the comma at the end of the last row.
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,name,born\n1,Ada,1815-12-10\n2,Zoë,\n");
  ASSERT_EQ(fake.logins().size(), 2u);
  // The password did reach the server, so its absence from the output below is not explained by it
  // never having been used.
  EXPECT_EQ(fake.logins()[1].password, kSqlServerPassword);
  for (const auto* r : {&forward, &back}) {
    EXPECT_EQ(r->out.find(kSqlServerPassword), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find(kSqlServerPassword), std::string::npos) << r->err;
  }
}

// In its default configuration (no "bulk"), where DuckDB's mssql extension cannot be loaded
// (HOME is the test's folder), the sink writes through the engine's own TDS client, replacing
// the table's rows as the bulk path's default mode does; `capabilities` tells the two paths apart.
TEST(SqlServerRunner, TheDefaultConfigurationWritesThroughTheEngineWithoutTheExtension) {
  TdsFake fake([](const std::string&, std::size_t) { return TdsReply{}; });
  TempDir dir;
  write_text(dir.path() / "people.csv", "id,name\n1,Ada\n");
  Json sink = sqlserver_node_props(fake);
  sink["tableName"] = "people";
  write_text(dir.path() / "p.json",
             sqlserver_two_nodes("src.csv", {{"path", (dir.path() / "people.csv").string()}}, "snk.sqlserver", sink));
  const EnvChanges env{{"HOME", dir.path().string()}, {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt}};
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The table creation, the start of the transaction, TRUNCATE, INSERT and COMMIT. Emptying the
  // table inside the transaction keeps the old rows if the INSERT fails.
  ASSERT_EQ(fake.batches().size(), 5u);
  EXPECT_EQ(fake.batches()[2], "TRUNCATE TABLE [shop].[dbo].[people]");
  EXPECT_EQ(fake.batches()[3], "INSERT INTO [shop].[dbo].[people] ([id], [name]) VALUES (1, N'Ada')");
  EXPECT_EQ(fake.batches()[4], "COMMIT TRANSACTION;");

  auto caps = run_runner({"capabilities", "--json"}, dir.path(), env);
  ASSERT_EQ(caps.code, 0) << caps.err;
  for (const Json& c : Json::parse(caps.out)["components"])
    if (c["component"] == "snk.sqlserver" || c["component"] == "snk.synapse") {
      EXPECT_EQ(c["availability"], "available") << c.dump();
      EXPECT_EQ(c["path"], "layer") << c.dump();
    }
}

// A runner installed without the tds bridge (every other helper beside it) reports the missing
// support as the stage's failure instead of crashing.
TEST(SqlServerRunner, MissingBridgeSaysSupportCouldNotBeLoaded) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  fs::create_directories(app / "bin");
  fs::create_directories(app / "lib" / "sorbel");
  std::error_code ec;
  // A hard link, or a copy where linking fails (for instance across file systems), is a real file
  // in the new folder. A symbolic link would resolve back to the original folder, where the bridge
  // is present.
  fs::create_hard_link(runner_bin(), app / "bin" / "sorbel-runner", ec);
  if (ec) fs::copy_file(runner_bin(), app / "bin" / "sorbel-runner");
  // Links every helper except the bridge, so the bridge is the only difference from the complete
  // layout.
  for (const auto& entry : fs::directory_iterator(bin_dir().parent_path() / "lib" / "sorbel"))
    if (entry.path().filename() != "sorbel-tds.so")
      fs::create_symlink(entry.path(), app / "lib" / "sorbel" / entry.path().filename());

  TdsFake fake;
  Json source = sqlserver_node_props(fake);
  source["query"] = "SELECT 1 AS a";
  write_text(dir.path() / "read.json",
             sqlserver_two_nodes("src.sqlserver", source, "snk.csv", {{"path", (dir.path() / "out.csv").string()}}));
  // The new bin folder holds nothing but the runner, so the path of DuckDB is passed explicitly.
  auto r = run_program(app / "bin" / "sorbel-runner", {"--pipeline", "read.json"}, dir.path(),
                       {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("tds support could not be loaded"), std::string::npos) << r.out << r.err;
  // The run ends before any login, so the failure comes from loading the support and not from the
  // server.
  EXPECT_TRUE(fake.logins().empty());
}

}  // namespace
}  // namespace sorbel::e2e
