// What a killed run leaves on a database server: a staging table named with its writer (this
// machine's tag and the process id). The next write into the database drops those of writers
// that are gone and keeps a live writer's and another machine's.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "engine/base/process/writer_tag.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/gone_process.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

// A dead run's staging table, a live writer's (this test's process) and one of another machine
// whose process id is not alive here either.
struct PlantedStagingTables {
  std::string dead, live, elsewhere;
};

PlantedStagingTables planted_staging_tables() {
  const std::string host = this_host_tag();
  const std::string other = host == "00000000" ? "11111111" : "00000000";
  const std::uint32_t gone = testing_support::gone_process_id();
  return {fmt::format("sorbel_stage_{}_{}_people_deaddeaddead", host, gone),
          fmt::format("sorbel_stage_{}_{}_people_livelivelive", host, ::getpid()),
          fmt::format("sorbel_stage_{}_{}_people_otherhost000", other, gone)};
}

class MariaDbStagingLeftovers : public testing_layer::LayerRunTest<testing_layer::LayerPeer::MariaDb> {};
class PostgresStagingLeftovers : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Postgres> {};

// Both modes that stage (an overwrite and an upsert) sweep before they write.
TEST_F(MariaDbStagingLeftovers, TheNextWriteDropsADeadRunsStagingTableAndKeepsTheOthers) {
  const PlantedStagingTables t = planted_staging_tables();
  duckdb_source("SELECT * FROM (VALUES (1, 'ann'), (2, 'bob')) v(id, name)");
  for (const std::string mode : {"overwrite", "upsert"}) {
    SCOPED_TRACE(mode);
    sql(fmt::format("DROP TABLE IF EXISTS people; CREATE TABLE {0} (id int); CREATE TABLE IF NOT EXISTS {1} (id int); "
                    "CREATE TABLE IF NOT EXISTS {2} (id int)",
                    t.dead, t.live, t.elsewhere));
    const std::string sink = mode == "upsert" ? R"("tableName": "people", "mode": "upsert", "conflictColumns": ["id"])"
                                              : R"("tableName": "people", "mode": "overwrite")";
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(sink));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(mariadb("SELECT table_name FROM information_schema.tables WHERE table_schema = 'shop' AND table_name LIKE "
                      "'sorbel%' ORDER BY table_name"),
              fmt::format("{}\n{}\n", std::min(t.live, t.elsewhere), std::max(t.live, t.elsewhere)));
    EXPECT_EQ(mariadb("SELECT id, name FROM people ORDER BY id"), "1\tann\n2\tbob\n");
  }
  sql(fmt::format("DROP TABLE {}, {}", t.live, t.elsewhere));
}

TEST_F(PostgresStagingLeftovers, TheNextWriteDropsADeadRunsStagingTableAndKeepsTheOthers) {
  const PlantedStagingTables t = planted_staging_tables();
  sql(fmt::format("DROP TABLE IF EXISTS people; CREATE TABLE {} (id int); CREATE TABLE {} (id int); CREATE TABLE {} (id int)",
                  t.dead, t.live, t.elsewhere));
  duckdb_source("SELECT * FROM (VALUES (1, 'ann'), (2, 'bob')) v(id, name)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.postgres",
                     props(R"("tableName": "people", "mode": "upsert", "conflictColumns": ["id"])"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psql("SELECT tablename FROM pg_tables WHERE tablename LIKE 'sorbel%' ORDER BY tablename COLLATE \"C\""),
            fmt::format("{}\n{}\n", std::min(t.live, t.elsewhere), std::max(t.live, t.elsewhere)));
  EXPECT_EQ(psql("SELECT id, name FROM people ORDER BY id"), "1|ann\n2|bob\n");
  sql(fmt::format("DROP TABLE {}, {}", t.live, t.elsewhere));
}

// A run killed once it has made its staging table leaves that table, named with its writer; the
// next write drops it and writes the rows exactly.
TEST_F(MariaDbStagingLeftovers, TheStagingTableOfAKilledRunGoesWithTheNextWrite) {
  sql("DROP TABLE IF EXISTS people");
  duckdb_source("SELECT * FROM (VALUES (1, 'ann'), (2, 'bob')) v(id, name)");
  const std::string pipeline = testing_util::source_to_sink_pipeline(
      "src.duckdb", kDuckdbSourceTable, "snk.mariadb", props(R"("tableName": "people", "mode": "overwrite")"));
  e2e::write_text(dir_.path() / "p.json", pipeline);
  ProcResult killed = run_runner({"--pipeline", "p.json"}, dir_.path(),
                                 [&] {
                                   EnvChanges env = env_;
                                   env["SORBEL_TEST_KILL_AT"] = "staging-table:1";
                                   return env;
                                 }());
  EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
  const std::string left = mariadb(
      "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'sorbel%' AND table_name <> 'sorbel_batches'");
  EXPECT_TRUE(left.starts_with(fmt::format("sorbel_stage_{}_", this_host_tag())) && left.find("_people_") != std::string::npos)
      << left;

  ProcResult r = run_pipeline(pipeline);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The batch ledger another test's writes keep on the shared server is no leftover.
  EXPECT_EQ(mariadb("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'sorbel%' AND "
                    "table_name <> 'sorbel_batches'"),
            "0\n");
  EXPECT_EQ(mariadb("SELECT id, name FROM people ORDER BY id"), "1\tann\n2\tbob\n");
}

}  // namespace
}  // namespace sorbel::e2e
