// docs/pipelines.md shows whole files a user copies; its code blocks are read from the page
// and run here, so that the page keeps working as written.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/private_postgres.h"

namespace sorbel::e2e {
namespace {

// The bodies of the page's fenced code blocks, in order.
std::vector<std::string> doc_code_blocks() {
  const std::string page = read_text(fs::path(SORBEL_SOURCE_DIR) / "docs" / "pipelines.md");
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = page.find("```", at)) != std::string::npos) {
    const std::size_t body = page.find('\n', at) + 1;
    const std::size_t close = page.find("\n```", body);
    if (close == std::string::npos) break;
    blocks.push_back(page.substr(body, close - body + 1));
    at = close + 4;
  }
  return blocks;
}

std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class PipelinesDoc : public testing::Test {
 protected:
  void SetUp() override {
    blocks_ = doc_code_blocks();
    ASSERT_GE(blocks_.size(), 5u);
    write_text(ws_.path() / "data" / "orders.csv",
               "region,customer,amount\nEU,Globex,25\nEU,Globex,5\nUS,Initech,40\nEU,Soylent,55\n");
    write_text(ws_.path() / "pipelines" / "revenue.json", blocks_[0]);
  }
  // Whether the warehouse table holds the EU totals.
  bool warehouse_has_eu_totals() {
    auto r = run_program(duckdb_bin(),
                         {(ws_.path() / "out" / "warehouse.duckdb").string(), "-bail", "-c",
                          "SELECT string_agg(customer || '=' || revenue, ';' ORDER BY customer) AS t FROM revenue"},
                         ws_.path());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.find("Globex=30;Soylent=55") != std::string::npos;
  }
  TempDir ws_;
  std::vector<std::string> blocks_;
};

TEST_F(PipelinesDoc, TheExampleRunsWithItsParameterConnectionAndPlaceholders) {
  write_text(ws_.path() / "connections" / "warehouse.json", blocks_[1]);
  auto checked = run_runner({"validate", "pipelines/revenue.json", "--workspace", "."}, ws_.path());
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  // Without --workspace the workspace is pipelines/, which holds no connection file: validate
  // says so, as the run would.
  auto elsewhere = run_runner({"validate", "pipelines/revenue.json"}, ws_.path());
  EXPECT_EQ(elsewhere.code, 1) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find("connection 'warehouse' not found under pipelines"), std::string::npos) << elsewhere.out;

  auto run = run_runner({"--pipeline", "pipelines/revenue.json", "--workspace", ".", "--param", "region=EU"},
                        ws_.path(), {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const fs::path report = ws_.path() / "out" / ("revenue-EU-" + utc_date() + ".csv");
  ASSERT_TRUE(fs::exists(report)) << run.out;
  // A group-by promises no row order, so the rows are compared in any order.
  const std::string written = read_text(report);
  EXPECT_TRUE(written == "customer,revenue\nGlobex,30\nSoylent,55\n" ||
              written == "customer,revenue\nSoylent,55\nGlobex,30\n")
      << written;
  EXPECT_TRUE(warehouse_has_eu_totals());

  // The declared parameter is checked before anything runs.
  auto refused = run_runner({"--pipeline", "pipelines/revenue.json", "--workspace", ".", "--param", "region=ASIA"},
                            ws_.path(), {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
}

TEST_F(PipelinesDoc, AConnectionValueComesFromSecretsEnv) {
  // The connection file of the page's PostgreSQL example, with its placeholder pointed at the
  // warehouse, and the value in secrets.env as the page says.
  write_text(ws_.path() / "connections" / "warehouse.json",
             R"({"kind": "duckdb", "database": "${ENV:WAREHOUSE_FILE}"})");
  write_text(ws_.path() / "secrets.env", "# not committed\nWAREHOUSE_FILE=out/warehouse.duckdb\n");
  auto run = run_runner({"--pipeline", "pipelines/revenue.json", "--workspace", ".", "--param", "region=EU"},
                        ws_.path(), {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}, {"WAREHOUSE_FILE", std::nullopt}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(warehouse_has_eu_totals());

  // The page's PostgreSQL files as written: the pipeline compiles without the password.
  ASSERT_NE(blocks_[3].find("${ENV:SALES_DB_PASSWORD}"), std::string::npos);
  ASSERT_NE(blocks_[4].find("SALES_DB_PASSWORD="), std::string::npos);
  write_text(ws_.path() / "pipelines" / "connections" / "sales_db.json", blocks_[3]);
  write_text(ws_.path() / "pipelines" / "sales.json",
             R"({"formatVersion": 1, "nodes": [)" + blocks_[5] + R"(], "edges": []})");
  auto checked = run_runner({"validate", "pipelines/sales.json"}, ws_.path());
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
}

// The page's PostgreSQL example run against a private server: its connection file with only the
// host and port pointed there, its secrets.env and its node as written, the password checked by
// the server (the role must give it).
TEST_F(PipelinesDoc, ThePostgresExampleRunsAsWritten) {
  testing_pg::PrivatePostgres pg;
  const std::string started = pg.start();
  if (started == "skip") GTEST_SKIP() << "PostgreSQL server binaries not found (pg_config --bindir)";
  ASSERT_EQ(started, "");
  const std::string password = blocks_[4].substr(blocks_[4].find('=') + 1, blocks_[4].find('\n') - blocks_[4].find('=') - 1);
  ASSERT_EQ(pg.try_sql("CREATE ROLE reporting LOGIN PASSWORD '" + password + "'"), "");
  ASSERT_EQ(pg.try_sql("CREATE DATABASE sales OWNER reporting"), "");
  {
    auto conn = PgConnection::open("host=127.0.0.1 port=" + std::to_string(pg.port()) + " dbname=sales user=reporting",
                                   10, "test", nullptr);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->query("CREATE TABLE orders (id int, amount numeric(10,2)); INSERT INTO orders VALUES (1, 9.50), (2, 20)"));
  }
  const std::string hba = pg.scalar("SHOW hba_file");
  const std::string rules = read_text(hba);
  write_text(hba, "host all reporting 127.0.0.1/32 scram-sha-256\n" + rules);
  ASSERT_EQ(pg.try_sql("SELECT pg_reload_conf()"), "");

  std::string connection = blocks_[3];
  const std::size_t host = connection.find("\"db.internal\"");
  ASSERT_NE(host, std::string::npos);
  connection.replace(host, std::string("\"db.internal\"").size(), "\"127.0.0.1\"");
  const std::size_t port = connection.find("5432");
  ASSERT_NE(port, std::string::npos);
  connection.replace(port, 4, std::to_string(pg.port()));
  write_text(ws_.path() / "connections" / "sales_db.json", connection);
  write_text(ws_.path() / "secrets.env", blocks_[4]);
  write_text(ws_.path() / "pipelines" / "sales.json",
             R"({"formatVersion": 1, "nodes": [)" + blocks_[5] + R"(,
               {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
                "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "sales.csv"}}}],
               "edges": [{"id": "e1", "source": "sales", "target": "out"}]})");
  auto run = run_runner({"--pipeline", "pipelines/sales.json", "--workspace", "."}, ws_.path(),
                        {{"SALES_DB_PASSWORD", std::nullopt}, {"PGPASSWORD", std::nullopt},
                         {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt}, {"HOME", ws_.path().string()}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(ws_.path() / "sales.csv"), "id,amount\n1,9.50\n2,20.00\n");
  EXPECT_EQ((run.out + run.err).find(password), std::string::npos);
}

}  // namespace
}  // namespace sorbel::e2e
