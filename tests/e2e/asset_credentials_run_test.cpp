// Connection strings of every form carry credentials; the asset ids built from them name the
// place only. A workspace whose pipeline reads PostgreSQL changes (a private server started for
// the test) through a libpq keyword string and a URL with a password in its query, and copies a
// table through ODBC connection strings of the form the README shows (the SQLite ODBC driver
// stands in for Teradata and DB2): the catalog build, the run and the OpenLineage file keep every
// secret out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/private_postgres.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kSqliteOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

const std::vector<std::string> kSecrets = {"pg-keyword-secret", "pg-userinfo-secret", "pg-query-secret",
                                           "odbc-source-secret", "odbc-sink-secret"};

nlohmann::json credential_node(const std::string& id, const std::string& type, const std::string& component,
                               nlohmann::json props) {
  return {{"id", id},
          {"type", type},
          {"position", {{"x", 0}, {"y", 0}}},
          {"data", {{"label", id}, {"componentId", component}, {"properties", std::move(props)}}}};
}

TEST(AssetCredentialsRun, NoSecretReachesTheCatalogTheHistoryOrTheLineageEvents) {
  testing_pg::PrivatePostgres pg;
  const std::string why = pg.start();
  if (why == "skip") GTEST_SKIP() << "PostgreSQL server binaries not found";
  ASSERT_EQ(why, "");
  ASSERT_EQ(pg.try_sql("CREATE TABLE watched (id integer PRIMARY KEY, note text)"), "");

  TempDir ws;
  const fs::path from = ws.path() / "from.db";
  ASSERT_EQ(run_program("/usr/bin/python3",
                        {"-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                               "c.execute('CREATE TABLE people (id INTEGER, name TEXT)'); "
                               "c.execute(\"INSERT INTO people VALUES (1,'Ann'),(2,'Bo')\"); c.commit()",
                         from.string()},
                        ws.path())
                .code,
            0);
  const std::string port = std::to_string(pg.port());
  const std::string odbc_from = std::string("Driver=") + kSqliteOdbcDriver + ";Database=" + from.string() +
                                ";Uid=loader;Pwd=odbc-source-secret";
  const std::string odbc_to = std::string("Driver=") + kSqliteOdbcDriver + ";Database=" +
                              (ws.path() / "to.db").string() + ";UID=loader;PWD=odbc-sink-secret;";
  nlohmann::json doc = {
      {"nodes",
       {credential_node("kw", "source", "src.postgres.cdc",
                        {{"connectionString", "host=127.0.0.1 port=" + port +
                                                  " dbname=postgres user=postgres password=pg-keyword-secret"},
                         {"table", "public.watched"}, {"slotName", "kw_slot"}}),
        credential_node("kw_out", "sink", "snk.csv", {{"path", "kw.csv"}}),
        credential_node("uri", "source", "src.postgres.cdc",
                        {{"connectionString", "postgresql://postgres:pg-userinfo-secret@127.0.0.1:" + port +
                                                  "/postgres?password=pg-query-secret&sslmode=disable"},
                         {"table", "public.watched"}, {"slotName", "uri_slot"}}),
        credential_node("uri_out", "sink", "snk.csv", {{"path", "uri.csv"}}),
        credential_node("people", "source", "src.teradata", {{"connectionString", odbc_from}, {"tableName", "people"}}),
        credential_node("copy", "sink", "snk.db2",
                        {{"connectionString", odbc_to}, {"tableName", "people_copy"}, {"mode", "overwrite"}})}},
      {"edges",
       {{{"id", "e1"}, {"source", "kw"}, {"target", "kw_out"}},
        {{"id", "e2"}, {"source", "uri"}, {"target", "uri_out"}},
        {{"id", "e3"}, {"source", "people"}, {"target", "copy"}}}}};
  write_text(ws.path() / "pipelines" / "creds.json", doc.dump(2));
  write_text(ws.path() / "openlineage.json", R"({"namespace": "e2e"})");
  const EnvChanges env = {{"SORBEL_WORKSPACE", std::nullopt}};

  auto built = run_runner({"catalog", "build"}, ws.path(), env);
  ASSERT_EQ(built.code, 0) << built.out << built.err;
  auto assets = run_runner({"catalog", "assets"}, ws.path(), env);
  ASSERT_EQ(assets.code, 0) << assets.out << assets.err;
  // The places stay named: the change feed by its server, port and database however the
  // connection is written (both nodes read one table, so they share one asset), the ODBC tables
  // by the database file the driver opens, not by the driver.
  for (const std::string& id :
       {"table     0  w 2  r  postgres://127.0.0.1:" + port + "/postgres.public.watched\n",
        "teradata://" + from.string() + "/people\n", "db2://" + (ws.path() / "to.db").string() + "/people_copy\n"})
    EXPECT_NE(assets.out.find(id), std::string::npos) << id << "\n" << assets.out;
  EXPECT_EQ(assets.out.find("Driver="), std::string::npos) << assets.out;

  auto run = run_runner({"--pipeline", "pipelines/creds.json", "--workspace", "."}, ws.path(), env);
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  const std::string catalog = read_text(ws.path() / ".sorbel" / "catalog.json");
  const std::string history = read_text(ws.path() / "runs" / "creds.json");
  const std::string lineage = read_text(ws.path() / "logs" / "openlineage.ndjson");
  ASSERT_NE(catalog.find("public.watched"), std::string::npos) << catalog;
  ASSERT_NE(nlohmann::json::parse(history).dump().find("people_copy"), std::string::npos) << history;
  ASSERT_NE(lineage.find("\"COMPLETE\""), std::string::npos) << lineage;
  ASSERT_NE(lineage.find("public.watched"), std::string::npos) << lineage;
  const std::pair<std::string, std::string> places[] = {
      {".sorbel/catalog.json", catalog}, {"catalog assets", assets.out + assets.err},
      {"runs/creds.json", history}, {"logs/openlineage.ndjson", lineage}};
  for (const auto& [where, text] : places)
    for (const std::string& secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
}

}  // namespace
}  // namespace sorbel::e2e
