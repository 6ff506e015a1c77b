// Postgres change capture end to end: the runner against a private PostgreSQL server started
// for these tests (initdb into a temporary folder, logical decoding switched on, a free port),
// so the slot, the publication, pgoutput and the saved position are the server's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/private_postgres.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::ProcResult;
using testing_pg::PrivatePostgres;
using testing_pg::free_loopback_port;

// Runs setup statements on the server; fails the test on an error.
#define CDC_SQL(statement) ASSERT_EQ(g_cdc_server->try_sql(statement), "")

PrivatePostgres* g_cdc_server = nullptr;
std::string g_cdc_skip;

class PostgresCdcRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_cdc_server = new PrivatePostgres;
    g_cdc_skip = g_cdc_server->start();
  }
  static void TearDownTestSuite() {
    g_cdc_server->stop();
    delete g_cdc_server;
    g_cdc_server = nullptr;
  }
  void SetUp() override {
    if (g_cdc_skip == "skip") GTEST_SKIP() << "PostgreSQL server binaries not found (pg_config --bindir has no initdb/pg_ctl)";
    ASSERT_TRUE(g_cdc_skip.empty()) << g_cdc_skip;
  }

  // chg (src.postgres.cdc on `table` with `slot`) -> out.csv; with `fail_after`, a Die step
  // after the capture ends the run in failure once the changes were read.
  std::string pipeline(const std::string& table, const std::string& slot, bool fail_after = false,
                       const std::string& extra = "") const {
    std::string props = "\"host\": \"127.0.0.1\", \"port\": " + std::to_string(g_cdc_server->port()) +
                        ", \"database\": \"postgres\", \"username\": \"postgres\", \"table\": \"" + table +
                        "\", \"slotName\": \"" + slot + "\"" + extra;
    std::string nodes =
        R"({"id": "chg", "type": "source", "position": {"x": 0, "y": 0},
            "data": {"label": "Changes", "componentId": "src.postgres.cdc", "properties": {)" + props + R"(}}},
           {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
            "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}})";
    std::string edges = R"({"id": "e1", "source": "chg", "target": "out"})";
    if (fail_after) {
      nodes += R"(, {"id": "stop", "type": "transform", "position": {"x": 1, "y": 1},
            "data": {"label": "Stop", "componentId": "ctl.die", "properties": {"message": "stopped on purpose"}}})";
      edges += R"(, {"id": "e2", "source": "out", "target": "stop"})";
    }
    return "{\"nodes\": [" + nodes + "], \"edges\": [" + edges + "]}";
  }

  // Runs `doc` as the bare file name p.json in the test folder, with no workspace given.
  ProcResult run(const std::string& doc) {
    e2e::write_text(dir_.path() / "p.json", doc);
    std::error_code ec;
    fs::remove(dir_.path() / "out.csv", ec);
    return e2e::run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  }

  // The delivered rows as "op,id,rest" lines (the LSN, xid and commit time columns dropped).
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    auto lines = e2e::lines_of(e2e::read_text(dir_.path() / "out.csv"));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.empty()) continue;
      // _op,_lsn,_xid,_commit_ts,...: keep the op and the table's columns.
      std::size_t c1 = l.find(',');
      std::size_t c2 = l.find(',', c1 + 1);
      std::size_t c3 = l.find(',', c2 + 1);
      std::size_t c4 = l.find(',', c3 + 1);
      out.push_back(l.substr(0, c1) + (c4 == std::string::npos ? "" : l.substr(c4)));
    }
    return out;
  }

  e2e::TempDir dir_;
};

TEST_F(PostgresCdcRun, FirstRunCreatesThenDeliversChangesInCommitOrder) {
  CDC_SQL("CREATE TABLE orders (id integer PRIMARY KEY, note text, amount numeric(10,2))");
  const std::string doc = pipeline("public.orders", "orders_slot");
  ProcResult first = run(doc);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("postgres-cdc: 0 change(s) from slot orders_slot (created now, so it captures changes "
                           "from this moment on); the slot holds"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(g_cdc_server->scalar("SELECT plugin FROM pg_replication_slots WHERE slot_name = 'orders_slot'"), "pgoutput");
  EXPECT_EQ(g_cdc_server->scalar("SELECT count(*) FROM pg_publication_tables WHERE pubname = 'orders_slot_pub' AND "
                             "tablename = 'orders'"),
            "1");
  // Nothing new: an empty table with its typed columns, and no position saved.
  EXPECT_EQ(e2e::read_text(dir_.path() / "out.csv"), "_op,_lsn,_xid,_commit_ts,id,note,amount\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "state"));

  CDC_SQL("INSERT INTO orders VALUES (1, 'first', 10.50), (2, 'second', 2)");
  CDC_SQL("UPDATE orders SET note = 'changed' WHERE id = 1");
  CDC_SQL("DELETE FROM orders WHERE id = 2");
  CDC_SQL("INSERT INTO orders VALUES (3, 'a \"quoted\", text', NULL)");
  ProcResult second = run(doc);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("postgres-cdc: 5 change(s) from slot orders_slot; the slot holds"), std::string::npos)
      << second.out;
  // Commit order; a delete under the default replica identity carries only the key.
  EXPECT_EQ(delivered(), (std::vector<std::string>{"insert,1,first,10.50", "insert,2,second,2.00",
                                                   "update,1,changed,10.50", "delete,2,,",
                                                   "insert,3,\"a \"\"quoted\"\", text\","}));
  // One transaction's changes share its LSN and transaction id; the next transaction has its own.
  {
    auto lines = e2e::lines_of(e2e::read_text(dir_.path() / "out.csv"));
    ASSERT_GE(lines.size(), 4u);
    auto txn = [&](std::size_t i) {
      const std::string& l = lines[i];
      std::size_t c1 = l.find(','), c3 = l.find(',', l.find(',', c1 + 1) + 1);
      return l.substr(c1 + 1, c3 - c1 - 1);
    };
    EXPECT_EQ(txn(1), txn(2));
    EXPECT_NE(txn(2), txn(3));
  }
  // The bare file name's workspace is the folder it was run from, and the position is saved there.
  fs::path state = dir_.path() / "state" / "p" / "chg.json";
  ASSERT_TRUE(fs::exists(state)) << "state files: " << (fs::exists(dir_.path() / "state") ? "some" : "none");
  EXPECT_NE(e2e::read_text(state).find("\"slot\": \"orders_slot\""), std::string::npos);

  // The next run starts after the saved position.
  ProcResult third = run(doc);
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_NE(third.out.find("postgres-cdc: 0 change(s) from slot orders_slot;"), std::string::npos) << third.out;
  CDC_SQL("INSERT INTO orders VALUES (4, 'later', 1)");
  ProcResult fourth = run(doc);
  ASSERT_EQ(fourth.code, 0) << fourth.out << fourth.err;
  EXPECT_EQ(delivered(), (std::vector<std::string>{"insert,4,later,1.00"}));
}

TEST_F(PostgresCdcRun, AFailedRunIsFollowedByTheSameChanges) {
  CDC_SQL("CREATE TABLE stock (sku text PRIMARY KEY, qty bigint)");
  ASSERT_EQ(run(pipeline("stock", "stock_slot")).code, 0);
  CDC_SQL("INSERT INTO stock VALUES ('a', 1)");
  CDC_SQL("UPDATE stock SET qty = 5 WHERE sku = 'a'");
  ProcResult failed = run(pipeline("stock", "stock_slot", /*fail_after=*/true));
  ASSERT_NE(failed.code, 0) << failed.out << failed.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "state" / "p" / "chg.json"));
  ProcResult again = run(pipeline("stock", "stock_slot"));
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(delivered(), (std::vector<std::string>{"insert,a,1", "update,a,5"}));
  // WAL written after the saved position (another table's change) counts against a limit of 0.
  CDC_SQL("CREATE TABLE stock_other (x integer)");
  CDC_SQL("INSERT INTO stock_other VALUES (1)");
  ProcResult after = run(pipeline("stock", "stock_slot", false, ", \"maxLagMb\": 0"));
  ASSERT_EQ(after.code, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("postgres-cdc: 0 change(s) from slot stock_slot;"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find(" - past maxLagMb (0): PostgreSQL keeps WAL until this slot is consumed, so run the "
                           "pipeline more often, raise the limit, or drop the slot with SELECT "
                           "pg_drop_replication_slot('stock_slot') if nothing uses it any more"),
            std::string::npos)
      << after.out;
}

// A new slot would start from now: the changes made after the saved position are gone with the
// dropped slot, so the run fails saying so, creates nothing, and says how to start over.
TEST_F(PostgresCdcRun, ADroppedSlotWithASavedPositionFailsAndIsNotRecreated) {
  CDC_SQL("CREATE TABLE dropped (id integer PRIMARY KEY)");
  const std::string doc = pipeline("dropped", "dropped_slot");
  ASSERT_EQ(run(doc).code, 0);
  CDC_SQL("INSERT INTO dropped VALUES (1)");
  ProcResult saved = run(doc);
  ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
  const fs::path state = dir_.path() / "state" / "p" / "chg.json";
  ASSERT_TRUE(fs::exists(state));
  const std::string position = e2e::read_text(state);

  CDC_SQL("SELECT pg_drop_replication_slot('dropped_slot')");
  CDC_SQL("INSERT INTO dropped VALUES (2)");
  ProcResult lost = run(doc);
  EXPECT_EQ(lost.code, 1) << lost.out << lost.err;
  EXPECT_NE(lost.out.find("chg: slot dropped_slot no longer exists, but this node saved a position in it ("),
            std::string::npos)
      << lost.out;
  EXPECT_NE(lost.out.find("The changes made since that position cannot be recovered, so no new slot was created. "
                          "To start over from now, clear the node's saved position (sorbel-runner backfill clear "
                          "--name p --node chg); the next run then creates the slot and captures changes from that "
                          "moment on"),
            std::string::npos)
      << lost.out;
  EXPECT_EQ(g_cdc_server->scalar("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'dropped_slot'"), "0");
  EXPECT_EQ(e2e::read_text(state), position);

  // Starting over as the message says.
  ProcResult cleared = e2e::run_runner({"backfill", "clear", "--name", "p", "--node", "chg"}, dir_.path(),
                                       {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(cleared.code, 0) << cleared.out << cleared.err;
  ProcResult fresh = run(doc);
  ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find("(created now, so it captures changes from this moment on)"), std::string::npos)
      << fresh.out;
}

// A saved position that cannot be read stops the run before anything is made on the server.
TEST_F(PostgresCdcRun, ADamagedSavedPositionStopsBeforeTheSlotIsMade) {
  CDC_SQL("CREATE TABLE damaged (id integer PRIMARY KEY)");
  const fs::path state = dir_.path() / "state" / "p" / "chg.json";
  e2e::write_text(state, R"({"slot": "damaged_slot", "lsn": )");
  ProcResult r = run(pipeline("damaged", "damaged_slot"));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("state/p/chg.json is damaged (it is not JSON"), std::string::npos) << r.out;
  EXPECT_EQ(g_cdc_server->scalar("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'damaged_slot'"), "0");
  EXPECT_EQ(e2e::read_text(state), R"({"slot": "damaged_slot", "lsn": )");
}

TEST_F(PostgresCdcRun, UnchangedLargeValuesNeedReplicaIdentityFull) {
  // A value large and random enough to be stored out of line, so that an update of another
  // column does not send it.
  const std::string big = "(SELECT string_agg(md5(g::text), '') FROM generate_series(1, 400) g)";
  CDC_SQL("CREATE TABLE docs_default (id integer PRIMARY KEY, body text, v integer)");
  CDC_SQL("CREATE TABLE docs_full (id integer PRIMARY KEY, body text, v integer)");
  CDC_SQL("ALTER TABLE docs_full REPLICA IDENTITY FULL");
  ASSERT_EQ(run(pipeline("docs_default", "docs_default_slot")).code, 0);
  ASSERT_EQ(run(pipeline("docs_full", "docs_full_slot")).code, 0);
  for (const char* t : {"docs_default", "docs_full"}) {
    CDC_SQL(std::string("INSERT INTO ") + t + " VALUES (1, " + big + ", 1)");
    CDC_SQL(std::string("UPDATE ") + t + " SET v = 2 WHERE id = 1");
  }
  ProcResult refused = run(pipeline("docs_default", "docs_default_slot"));
  ASSERT_NE(refused.code, 0);
  EXPECT_NE(refused.out.find("src.postgres.cdc: pgoutput: public.docs_default column body was not sent on an UPDATE "
                             "(an unchanged large value), and there is no old row image to take it from. Run ALTER "
                             "TABLE public.docs_default REPLICA IDENTITY FULL so updates carry every column"),
            std::string::npos)
      << refused.out << refused.err;

  ProcResult full = run(pipeline("docs_full", "docs_full_slot"));
  ASSERT_EQ(full.code, 0) << full.out << full.err;
  auto rows = delivered();
  ASSERT_EQ(rows.size(), 2u);
  const std::string body = g_cdc_server->scalar("SELECT body FROM docs_full WHERE id = 1");
  ASSERT_EQ(body.size(), 12800u);
  EXPECT_EQ(rows[1], "update,1," + body + ",2");
}

TEST_F(PostgresCdcRun, TruncateInTheStreamFailsNamingTheTable) {
  CDC_SQL("CREATE TABLE events (id integer PRIMARY KEY)");
  // A publication made by hand with the default operations, truncate among them.
  CDC_SQL("CREATE PUBLICATION events_pub FOR TABLE events");
  ASSERT_EQ(run(pipeline("events", "events_slot", false, ", \"publication\": \"events_pub\"")).code, 0);
  CDC_SQL("INSERT INTO events VALUES (1)");
  CDC_SQL("TRUNCATE events");
  ProcResult r = run(pipeline("events", "events_slot", false, ", \"publication\": \"events_pub\""));
  ASSERT_NE(r.code, 0);
  EXPECT_NE(r.out.find("src.postgres.cdc: pgoutput: TRUNCATE of public.events cannot be expressed as row changes. "
                       "Publish only insert, update and delete (the publication Sorbel creates does), and reload "
                       "the table if it really was emptied"),
            std::string::npos)
      << r.out << r.err;
}

TEST_F(PostgresCdcRun, ATableColumnNamedOpIsRefusedBeforeAnythingIsCreated) {
  CDC_SQL("CREATE TABLE clash (id integer PRIMARY KEY, _op text)");
  ProcResult r = run(pipeline("clash", "clash_slot"));
  ASSERT_NE(r.code, 0);
  EXPECT_NE(r.out.find("src.postgres.cdc: column _op collides with a column this node adds to every change (_op, "
                       "_lsn, _xid, _commit_ts)"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(g_cdc_server->scalar("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'clash_slot'"), "0");
  EXPECT_EQ(g_cdc_server->scalar("SELECT count(*) FROM pg_publication WHERE pubname = 'clash_slot_pub'"), "0");
}

TEST_F(PostgresCdcRun, ThePasswordStaysOutOfEveryMessage) {
  // Nothing listens on this port, so the connection fails and its error is shown.
  const std::string doc = pipeline("orders", "pw_slot", false, ", \"password\": \"s3cret-pw\"");
  std::string moved = doc;
  const std::string from = "\"port\": " + std::to_string(g_cdc_server->port());
  moved.replace(moved.find(from), from.size(), "\"port\": " + std::to_string(free_loopback_port()));
  ProcResult r = run(moved);
  ASSERT_NE(r.code, 0);
  EXPECT_NE(r.out.find("src.postgres.cdc: "), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos) << r.err;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "p.json") continue;
    EXPECT_EQ(e2e::read_text(entry.path()).find("s3cret-pw"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace sorbel
