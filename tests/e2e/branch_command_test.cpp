// `branch` over real DuckDB database files: create, diff (text and JSON), list, promote, delete
// and the refusals, through the built runner and our duckdb program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Runs `sql` on `db` with our duckdb program; the test fails when it does not succeed.
void duckdb_exec(const fs::path& cwd, const std::string& db, const std::string& sql) {
  auto r = run_program(duckdb_bin(), {db, "-bail", "-c", sql}, cwd);
  ASSERT_EQ(r.code, 0) << r.err;
}

TEST(BranchCommand, DiffComparesRealFilesWithoutTouchingThem) {
  TempDir ws;
  duckdb_exec(ws.path(), "live.duckdb",
              "CREATE TABLE orders AS SELECT range AS id FROM range(1000);"
              "CREATE TABLE same AS SELECT 1 AS a;"
              "CREATE SCHEMA stage; CREATE TABLE stage.orders AS SELECT 1 AS a;"
              "CREATE TABLE \"it's \"\"q\"\"\" AS SELECT 1 AS a;");
  auto created = run_runner({"branch", "create", "try-1", "--db", "live.duckdb"}, ws.path());
  ASSERT_EQ(created.code, 0) << created.err;
  const fs::path branch = ws.path() / ".sorbel/branches/try-1.duckdb";
  EXPECT_EQ(created.out, "created branch try-1 at ./.sorbel/branches/try-1.duckdb (" +
                             std::to_string(fs::file_size(branch)) + " bytes)\n");

  const std::vector<std::string> diff_args = {"branch", "diff", "try-1", "--db", "live.duckdb",
                                              "--duckdb", duckdb_bin().string()};
  auto same = run_runner(diff_args, ws.path());
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "diff: branch try-1 vs live.duckdb\n  no differences (4 tables identical)\n");

  duckdb_exec(ws.path(), branch.string(),
              "DELETE FROM orders WHERE id < 100; CREATE TABLE added AS SELECT 1 AS a;"
              "DROP TABLE stage.orders; INSERT INTO \"it's \"\"q\"\"\" VALUES (2), (3);");
  const std::string live_before = read_text(ws.path() / "live.duckdb");
  const auto live_time = fs::last_write_time(ws.path() / "live.duckdb");

  auto text = run_runner(diff_args, ws.path());
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "diff: branch try-1 vs live.duckdb\n"
            "  + table added\n"
            "  - table stage.orders\n"
            "  ~ it's \"q\": 1 -> 3  (+2)\n"
            "  ~ orders: 1000 -> 900  (-100)\n"
            "  summary: +1 tables  -1 tables  ~2 row counts  =1 unchanged\n");

  auto json = run_runner({"branch", "diff", "try-1", "--json", "--db", "live.duckdb"}, ws.path(),
                         {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"ok\": true,\n  \"db\": \"live.duckdb\",\n  \"branch\": \"try-1\",\n"
            "  \"tablesAdded\": [\n    \"added\"\n  ],\n"
            "  \"tablesRemoved\": [\n    \"stage.orders\"\n  ],\n"
            "  \"rowChanges\": [\n"
            "    {\n      \"table\": \"it's \\\"q\\\"\",\n      \"mainRows\": 1,\n"
            "      \"branchRows\": 3,\n      \"delta\": 2\n    },\n"
            "    {\n      \"table\": \"orders\",\n      \"mainRows\": 1000,\n"
            "      \"branchRows\": 900,\n      \"delta\": -100\n    }\n  ],\n"
            "  \"unchanged\": 1\n}\n");

  // Counting opened both files read only: not a byte of the live file changed, and no
  // write-ahead log was left beside either file.
  EXPECT_EQ(read_text(ws.path() / "live.duckdb"), live_before);
  EXPECT_EQ(fs::last_write_time(ws.path() / "live.duckdb"), live_time);
  EXPECT_FALSE(fs::exists(ws.path() / "live.duckdb.wal"));
  EXPECT_FALSE(fs::exists(branch.string() + ".wal"));
}

TEST(BranchCommand, ListPromoteAndDelete) {
  TempDir ws;
  fs::create_directories(ws.path() / "data");
  duckdb_exec(ws.path(), "data/sales.db", "CREATE TABLE t AS SELECT 1 AS a;");
  const std::string db = (ws.path() / "data/sales.db").string();

  auto none = run_runner({"branch", "list", "--db", db}, ws.path());
  EXPECT_EQ(none.out, "no branches for " + db + "\n");
  EXPECT_EQ(run_runner({"branch", "list", "--db", db, "--json"}, ws.path()).out, "[]\n");

  ASSERT_EQ(run_runner({"branch", "create", "b", "--db", db}, ws.path()).code, 0);
  ASSERT_EQ(run_runner({"branch", "create", "données", "--db", db}, ws.path()).code, 0);
  // Not branches: another case of the extension, and a write-ahead log.
  write_text(ws.path() / "data/.sorbel/branches/x.DUCKDB", "x");
  write_text(ws.path() / "data/.sorbel/branches/b.duckdb.wal", "x");
  const auto size = fs::file_size(ws.path() / "data/.sorbel/branches/b.duckdb");
  auto listed = run_runner({"branch", "list", "ignored-name", "--db", db}, ws.path());
  EXPECT_EQ(listed.out, "branches of " + db + ":\n  b  (" + std::to_string(size) +
                            " bytes)\n  données  (" + std::to_string(size) + " bytes)\n");
  auto listed_json = run_runner({"branch", "list", "--db", db, "--json"}, ws.path());
  EXPECT_EQ(listed_json.out, "[\n  {\n    \"name\": \"b\",\n    \"bytes\": " +
                                 std::to_string(size) + "\n  },\n  {\n    \"name\": \"données\",\n"
                                 "    \"bytes\": " + std::to_string(size) + "\n  }\n]\n");

  auto deleted = run_runner({"branch", "delete", "b", "--db", db}, ws.path());
  EXPECT_EQ(deleted.out, "deleted branch b\n");
  EXPECT_FALSE(fs::exists(ws.path() / "data/.sorbel/branches/b.duckdb"));
  EXPECT_FALSE(fs::exists(ws.path() / "data/.sorbel/branches/b.duckdb.wal"));

  duckdb_exec(ws.path(), (ws.path() / "data/.sorbel/branches/données.duckdb").string(),
              "INSERT INTO t VALUES (2);");
  auto promoted = run_runner({"branch", "promote", "données", "--db", db}, ws.path());
  ASSERT_EQ(promoted.code, 0) << promoted.err;
  const std::string prefix = "promoted branch données -> " + db + " (previous saved as " +
                             (ws.path() / "data").string() + "/sales.bak-";
  EXPECT_TRUE(promoted.out.starts_with(prefix)) << promoted.out;
  EXPECT_TRUE(promoted.out.ends_with(".duckdb)\n")) << promoted.out;
  EXPECT_FALSE(fs::exists(ws.path() / "data/.sorbel/branches/données.duckdb"));
  auto rows = run_program(duckdb_bin(), {db, "-json", "-c", "SELECT count(*) AS n FROM t"}, ws.path());
  EXPECT_NE(rows.out.find("\"n\":2"), std::string::npos) << rows.out;
  int saved = 0;
  for (const auto& entry : fs::directory_iterator(ws.path() / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("sales.bak-") && name.ends_with(".duckdb")) ++saved;
  }
  EXPECT_EQ(saved, 1);

  // No live file: the branch moves into place and nothing is saved.
  ASSERT_EQ(run_runner({"branch", "create", "again", "--db", db}, ws.path()).code, 0);
  fs::remove(db);
  auto short_line = run_runner({"branch", "promote", "again", "--db", db}, ws.path());
  EXPECT_EQ(short_line.out, "promoted branch again -> " + db + "\n");
  EXPECT_TRUE(fs::exists(db));
}

TEST(BranchCommand, RefusalsAndHelp) {
  TempDir ws;
  duckdb_exec(ws.path(), "x.duckdb", "CREATE TABLE t AS SELECT 1 AS a;");
  ASSERT_EQ(run_runner({"branch", "create", "a", "--db", "x.duckdb"}, ws.path()).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--db", "x.duckdb"}, "a command is required (create/list/diff/promote/delete)"},
      {{"list"}, "--db <database.duckdb> is required"},
      {{"list", "--db"}, "--db needs a value"},
      {{"diff", "a", "--db", "x.duckdb", "--duckdb"}, "--duckdb needs a value"},
      {{"create", "a", "b", "--db", "x.duckdb"}, "unknown argument: b"},
      {{"create", "--force", "a", "--db", "x.duckdb"}, "unknown argument: --force"},
      {{"rename", "--db", "x.duckdb"}, "unknown branch command: rename"},
      {{"create", "--db", "x.duckdb"}, "create needs a branch name"},
      {{"create", "a.b", "--db", "x.duckdb"},
       "invalid branch name: a.b (use letters, digits, - and _)"},
      {{"create", "a", "--db", "x.duckdb"}, "branch already exists: a"},
      {{"create", "z", "--db", "missing.duckdb"}, "database file does not exist: missing.duckdb"},
      {{"delete", "a b", "--db", "x.duckdb"}, "invalid branch name: a b"},
      {{"delete", "nope", "--db", "x.duckdb"}, "branch does not exist: nope"},
      {{"promote", "--db", "x.duckdb"}, "promote needs a branch name"},
      {{"promote", "nope", "--db", "x.duckdb"}, "branch does not exist: nope"},
      {{"diff", "--db", "x.duckdb", "--duckdb", "/no/such/duckdb"}, "diff needs a branch name"},
      {{"diff", "a", "--db", "x.duckdb", "--duckdb", "/no/such/duckdb"},
       "--duckdb path does not exist: /no/such/duckdb"},
      {{"diff", "nope", "--db", "x.duckdb", "--duckdb", duckdb_bin().string()},
       "branch does not exist: nope"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"branch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_runner(args, ws.path());
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, "sorbel-runner: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }

  // A live file with a write-ahead log is neither branched nor replaced.
  write_text(ws.path() / "x.duckdb.wal", "");
  auto create = run_runner({"branch", "create", "w", "--db", "x.duckdb"}, ws.path());
  EXPECT_EQ(create.err, "sorbel-runner: x.duckdb has an active write-ahead log; close the "
                        "database (let it checkpoint) before branching\n");
  auto promote = run_runner({"branch", "promote", "a", "--db", "x.duckdb"}, ws.path());
  EXPECT_EQ(promote.err,
            "sorbel-runner: x.duckdb has an active write-ahead log; close it before promoting\n");
  EXPECT_EQ(run_runner({"branch", "delete", "a", "--db", "x.duckdb"}, ws.path()).code, 0);

  // A file that is no database: the comparison fails with DuckDB's error, prints nothing.
  write_text(ws.path() / ".sorbel/branches/junk.duckdb", "not a database");
  auto junk = run_runner({"branch", "diff", "junk", "--db", "x.duckdb", "--duckdb",
                          duckdb_bin().string()},
                         ws.path());
  EXPECT_EQ(junk.code, 2);
  EXPECT_TRUE(junk.err.starts_with("sorbel-runner: query: ")) << junk.err;
  EXPECT_EQ(junk.out, "");

  auto help = run_runner({"branch", "list", "--help", "--bogus"}, ws.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("sorbel-runner branch - data branches over a DuckDB database "
                                   "file\n\nUSAGE:\n"));
  EXPECT_TRUE(help.out.ends_with("Exit code: 0 ok, 1 diff/promote could not complete, 2 "
                                 "usage/IO error.\n"));
}

}  // namespace
}  // namespace sorbel::e2e
