// End-to-end tests of the `duckdb` program: each case starts the built binary with a
// script on standard input and compares its exit code, output and error text.

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/row_text_frame.h"
#include "engine/base/unclosed_exit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShellProgram : public testing::Test {
 protected:
  void SetUp() override {
    // A case of a parameterized test is named "Test/case": one folder, not a folder in another.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("sorbel_shell_test_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunOutput run(std::vector<std::string> args, const std::string& input = "") {
    fs::path in = dir_ / "stdin.sql", out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    std::ofstream(in, std::ios::binary) << input;
    std::string program = std::string(SORBEL_BIN_DIR) + "/duckdb";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunOutput result;
    if (rc != 0) {
      ADD_FAILURE() << "could not start " << program;
      return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  RunOutput run_json(const std::string& script) { return run({":memory:", "-no-init", "-json", "-bail"}, script); }

  std::string db_path() const { return (dir_ / "test.duckdb").string(); }

  fs::path dir_;
};

TEST_F(ShellProgram, PrintsOneArrayPerRowReturningStatement) {
  auto r = run_json("SELECT 1 AS a; SELECT 2 AS b;");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"a\":1}]\n[{\"b\":2}]\n");
  EXPECT_EQ(r.err, "");
}

// A program held to fewer processors than the host has takes a thread per processor it may
// use; a script's own setting still decides.
TEST_F(ShellProgram, TakesAThreadForEachProcessorItMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: nothing to hold the program to";
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  // The program inherits the affinity of the thread that starts it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto held = run_json("SELECT current_setting('threads') AS t;");
  auto chosen = run_json("PRAGMA threads=3; SELECT current_setting('threads') AS t;");
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(held.out, "[{\"t\":1}]\n") << held.err;
  EXPECT_EQ(chosen.out, "[{\"t\":3}]\n") << chosen.err;
}

TEST_F(ShellProgram, SeparatesRowsAndKeepsColumnOrder) {
  auto r = run_json("SELECT i AS z, i * 2 AS a FROM range(3) t(i) ORDER BY i");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"z\":0,\"a\":0},\n{\"z\":1,\"a\":2},\n{\"z\":2,\"a\":4}]\n");
}

TEST_F(ShellProgram, StatementsWithoutRowsPrintNothingAndEmptyQueriesPrintEmptyArray) {
  std::string copy_target = (dir_ / "out.parquet").string();
  auto r = run_json("CREATE TABLE t AS SELECT 1 AS a; INSERT INTO t VALUES (2); SET threads = 2;\n"
                    "COPY t TO '" + copy_target + "' (FORMAT PARQUET);\n"
                    "SELECT * FROM t WHERE a > 5; SELECT count(*) AS n FROM '" + copy_target + "';");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n[{\"n\":2}]\n");
}

TEST_F(ShellProgram, WritesEveryTypeAsJson) {
  auto r = run_json(R"sql(
SELECT true AS b, -5::TINYINT AS i8, 300::SMALLINT AS i16, -70000::INTEGER AS i32,
  (-9223372036854775807::BIGINT - 1) AS i64, 255::UTINYINT AS u8, 65535::USMALLINT AS u16,
  4294967295::UINTEGER AS u32, 18446744073709551615::UBIGINT AS u64,
  (-170141183460469231731687303715884105727::HUGEINT - 1) AS i128,
  340282366920938463463374607431768211455::UHUGEINT AS u128,
  1.5::DECIMAL(10,2) AS dec, -0.05::DECIMAL(4,2) AS dec_small,
  123456789012345678901234.5678::DECIMAL(38,4) AS dec_wide,
  100.0::DOUBLE AS dbl_whole, 0.1::DOUBLE AS dbl, 0.1::FLOAT AS flt, 1e20::DOUBLE AS dbl_big,
  NULL AS nul, 'q"b\' || chr(10) || chr(1) || 'é' AS str,
  [1, NULL, 3] AS lst, [1, 2]::INTEGER[2] AS arr, {'x': 1, 'y': [{'q': 'r'}]} AS st,
  MAP {'k': 1} AS mp, MAP {1: 'one'} AS mp_int, 'y'::ENUM('x', 'y') AS en, union_value(k := 2) AS un,
  DATE '2024-01-02' AS dt, TIME '10:11:12.5' AS tm, TIMESTAMP '2024-01-02 03:04:05.25' AS ts,
  INTERVAL 3 DAY AS iv, '00112233-4455-6677-8899-aabbccddeeff'::UUID AS id, '\x00AB'::BLOB AS bl,
  [DATE '2024-01-02'] AS dt_list, {'d': DATE '2024-01-02', 'n': 2} AS dt_struct;
)sql");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"b\":true,\"i8\":-5,\"i16\":300,\"i32\":-70000,\"i64\":-9223372036854775808,\"u8\":255,"
            "\"u16\":65535,\"u32\":4294967295,\"u64\":18446744073709551615,"
            "\"i128\":-170141183460469231731687303715884105728,"
            "\"u128\":340282366920938463463374607431768211455,"
            "\"dec\":1.50,\"dec_small\":-0.05,\"dec_wide\":123456789012345678901234.5678,"
            "\"dbl_whole\":100.0,\"dbl\":0.1,\"flt\":0.1,\"dbl_big\":1e+20,"
            "\"nul\":null,\"str\":\"q\\\"b\\\\\\n\\u0001é\","
            "\"lst\":[1,null,3],\"arr\":[1,2],\"st\":{\"x\":1,\"y\":[{\"q\":\"r\"}]},"
            "\"mp\":{\"k\":1},\"mp_int\":{\"1\":\"one\"},\"en\":\"y\",\"un\":2,"
            "\"dt\":\"2024-01-02\",\"tm\":\"10:11:12.5\",\"ts\":\"2024-01-02 03:04:05.25\","
            "\"iv\":\"3 days\",\"id\":\"00112233-4455-6677-8899-aabbccddeeff\",\"bl\":\"\\\\x00AB\","
            "\"dt_list\":[\"2024-01-02\"],\"dt_struct\":{\"d\":\"2024-01-02\",\"n\":2}}]\n");
  // Apart from non-finite floats, the output must be JSON that a strict reader accepts.
  EXPECT_TRUE(nlohmann::json::accept(r.out));
}

TEST_F(ShellProgram, WritesNonFiniteFloatsAsBareTokens) {
  auto r = run_json("SELECT 'nan'::DOUBLE AS n, 'inf'::DOUBLE AS p, '-inf'::FLOAT AS m");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"n\":NaN,\"p\":Infinity,\"m\":-Infinity}]\n");
}

TEST_F(ShellProgram, KeepsDuplicateColumnNamesOfConvertedQueries) {
  auto r = run_json("SELECT DATE '2024-01-01' AS d, 1 AS d");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"d\":\"2024-01-01\",\"d\":1}]\n");
}

TEST_F(ShellProgram, MissingColumnReportsDuckDbErrorWithScriptLine) {
  auto r = run_json("CREATE TABLE t(a INT);\n/* a comment\n   over lines */\nSELECT a,\n  nope FROM t;\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Binder Error: Referenced column \"nope\" not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nLINE 5:   nope FROM t\n"), std::string::npos) << r.err;
}

TEST_F(ShellProgram, ErrorCaretCountsColumnsOfTheWholeLine) {
  auto r = run_json("SELECT 1 AS a; SELECT nope;");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "[{\"a\":1}]\n");
  // "nope" starts at byte 22 of the line; the caret sits under it after "LINE 1: ".
  auto line = r.err.find("LINE 1:");
  ASSERT_NE(line, std::string::npos) << r.err;
  auto caret_line = r.err.find('\n', line) + 1;
  EXPECT_EQ(r.err.find('^', caret_line) - caret_line, std::string("LINE 1: ").size() + 22) << r.err;
}

TEST_F(ShellProgram, BailStopsAtFirstErrorAfterEarlierStatementsTookEffect) {
  std::string script = "CREATE TABLE t(a INT);\nINSERT INTO t VALUES (1);\nSELECT nope;\nINSERT INTO t VALUES (2);\n";
  auto r = run({db_path(), "-storage-version", "v1.5.0", "-no-init", "-bail"}, script);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("LINE 3: SELECT nope"), std::string::npos) << r.err;
  auto check = run({db_path(), "-json", "-c", "SELECT list(a ORDER BY a) AS a FROM t"});
  EXPECT_EQ(check.out, "[{\"a\":[1]}]\n") << check.err;
}

TEST_F(ShellProgram, WithoutBailGoesOnButStillFails) {
  auto r = run({db_path(), "-json"}, "CREATE TABLE t(a INT);\nSELECT nope;\nINSERT INTO t VALUES (2);\nSELECT a FROM t;");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "[{\"a\":2}]\n");
  EXPECT_NE(r.err.find("Binder Error"), std::string::npos);
}

// A statement marked as the detail of a failure runs only after the statement before it failed,
// prints nothing, and the first of them to fail reports its error in that statement's place.
TEST_F(ShellProgram, FailureDetailRunsOnlyAfterAFailureAndNamesIt) {
  const std::string mark = "/* sorbel: when the statement before failed */";
  const std::string detail = "SELECT " + mark + " 42 AS fine;\nSELECT " + mark + " error('the detail: row 7');\n";
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    const char* out;
    const char* err;  // part of the error text; empty: no error at all
  };
  const Case cases[] = {
      {"a sound statement skips its detail", "SELECT 1 AS a;\n" + detail + "SELECT 2 AS b;\n", 0,
       "[{\"a\":1}]\n[{\"b\":2}]\n", ""},
      {"a failure is told by its detail", "SELECT 1 AS a;\nSELECT error('the write failed');\n" + detail, 1,
       "[{\"a\":1}]\n", "the detail: row 7"},
      {"a detail that finds nothing leaves the failure's own error",
       "SELECT error('the write failed');\nSELECT " + mark + " 42 AS fine;\n", 1, "", "the write failed"},
  };
  for (const Case& c : cases) {
    auto r = run_json(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (*c.err == '\0') {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(r.err.find("the write failed") != std::string::npos, std::string(c.err) == "the write failed")
          << c.name << ": only one error is told: " << r.err;
    }
  }
}

// A COPY to Parquet whose query opens with the mark of kept values writes the types Parquet would
// change as values that read back whole, and every other column as it is.
TEST_F(ShellProgram, ParquetCopyOfKeptValuesChangesOnlyTheTypesParquetLoses) {
  const std::string file = (dir_ / "k.parquet").string();
  auto r = run_json("COPY (/* sorbel: every value kept */ SELECT 170141183460469231731687303715884105727::HUGEINT AS h, "
                    "INTERVAL '1000000 hours' + INTERVAL '1 microsecond' AS i, [1::UHUGEINT] AS l, 9007199254740993 AS b, "
                    "1.5::DOUBLE AS d) TO '" + file + "' (FORMAT PARQUET);\n"
                    "SELECT string_agg(column_name || ' ' || column_type, ', ') AS t FROM (DESCRIBE SELECT * FROM '" + file + "');\n"
                    "SELECT h, i.micros AS m, l, b FROM '" + file + "';\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"t\":\"h VARCHAR, i STRUCT(\\\"months\\\" INTEGER, \\\"days\\\" INTEGER, micros BIGINT), l VARCHAR[], b "
            "BIGINT, d DOUBLE\"}]\n"
            "[{\"h\":\"170141183460469231731687303715884105727\",\"m\":3600000000000001,\"l\":[\"1\"],\"b\":9007199254740993}]\n");
}

// With SORBEL_DUCKDB_EXIT_UNCLOSED naming its database, the program ends without closing that
// database once the script has succeeded: what it printed is all there, what it committed is in
// the database's log for the next program; a failing script still reports its error; a database
// the script attached is closed (and so checkpointed) as usual; and a variable naming another
// database leaves this one closed as usual.
TEST_F(ShellProgram, ExitUnclosedKeepsOutputCommitsAndAttachedDatabases) {
  const std::vector<std::string> flags = {db_path(), "-no-init", "-json", "-bail"};
  const std::string wal = db_path() + ".wal";
  ::setenv("SORBEL_DUCKDB_EXIT_UNCLOSED", db_path().c_str(), 1);
  auto r = run(flags, "CREATE TABLE t AS SELECT range AS a FROM range(3);\nSELECT a FROM range(20000) t(a);\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), 20000);
  EXPECT_TRUE(r.out.ends_with("{\"a\":19999}]\n")) << r.out.substr(r.out.size() > 40 ? r.out.size() - 40 : 0);
  EXPECT_TRUE(fs::exists(wal)) << "the database was closed";

  auto failed = run(flags, "SELECT 1 AS one;\nSELECT nope;\n");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "[{\"one\":1}]\n");
  EXPECT_NE(failed.err.find("Binder Error"), std::string::npos) << failed.err;

  const std::string other = (dir_ / "other.duckdb").string();
  auto attached = run(flags, "ATTACH '" + other + "' AS o;\nCREATE TABLE o.u AS SELECT 7 AS b;\n");
  EXPECT_EQ(attached.exit_code, 0) << attached.err;
  EXPECT_FALSE(fs::exists(other + ".wal")) << "the attached database was not closed";

  ::setenv("SORBEL_DUCKDB_EXIT_UNCLOSED", other.c_str(), 1);
  auto elsewhere = run(flags, "INSERT INTO t VALUES (3);\n");
  ::unsetenv("SORBEL_DUCKDB_EXIT_UNCLOSED");
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_FALSE(fs::exists(wal)) << "a variable naming another database left this one unclosed";

  auto check = run({db_path(), "-json", "-c", "SELECT count(*) AS n FROM t"});
  EXPECT_EQ(check.out, "[{\"n\":4}]\n") << check.err;
  auto read_back = run({other, "-json", "-c", "SELECT b FROM u"});
  EXPECT_EQ(read_back.out, "[{\"b\":7}]\n") << read_back.err;
}

TEST_F(ShellProgram, CommandArgumentRunsWithoutReadingStandardInput) {
  auto r = run({":memory:", "-json", "-c", "SELECT 'x;y' AS s; SELECT 2 AS n"}, "SELECT 99 AS ignored;");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"s\":\"x;y\"}]\n[{\"n\":2}]\n");
}

// Several -c run in the order given, in one session (a table the first makes is there for the
// next), each ended whether it was written with ";" or not; only the last one ran.
TEST_F(ShellProgram, SeveralCommandArgumentsRunInOrderInOneSession) {
  auto r = run({":memory:", "-json", "-c", "CREATE TABLE t AS SELECT 1 AS a -- made here", "-c",
                "INSERT INTO t VALUES (2);", "-c", "SELECT sum(a) AS s FROM t"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"s\":3}]\n");
}

// -csv prints DuckDB's csv mode: a header, "," between columns, a field quoted (quotes doubled)
// when it holds a comma, a quote or a line break, NULL as an empty field.
TEST_F(ShellProgram, CsvModeQuotesWhatNeedsIt) {
  auto r = run({":memory:", "-csv", "-c",
                "SELECT 1 AS \"id\", 'plain' AS a, 'x,y' AS b, 'say \"hi\"' AS c, E'two\\nlines' AS d, NULL AS e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "id,a,b,c,d,e\n1,plain,\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",\n");
}

TEST_F(ShellProgram, DefaultsToInMemoryDatabase) {
  auto r = run({"-json", "-c", "SELECT current_setting('storage_compatibility_version') IS NOT NULL AS ok"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"ok\":true}]\n");
}

TEST_F(ShellProgram, OpeningFlagsReachDuckDbSettings) {
  auto r = run({db_path(), "-storage-version", "v1.5.0", "-no-init", "-json", "-unsigned", "-bail"},
               "SELECT current_setting('allow_unsigned_extensions') AS u, "
               "(SELECT tags['storage_version'] FROM duckdb_databases() WHERE database_name = 'test') AS v;");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"u\":true,\"v\":\"v1.5.0+\"}]\n");
}

// A program that reads its script before it opens its database is, once the script is in, the
// same session as one that opened the file first: the file's database alone, under the file's
// name, with the file's folder for temporary files, the storage version asked for, and its
// writes kept in the file. "memory.duckdb" names a database DuckDB keeps a name for.
TEST_F(ShellProgram, OpeningAfterTheScriptGivesTheSessionOfAnOpenedFile) {
  const std::string probe =
      "SELECT current_database() AS d, (SELECT list(database_name ORDER BY database_name) FROM duckdb_databases()) "
      "AS dbs, current_setting('temp_directory') AS t, (SELECT tags['storage_version'] FROM duckdb_databases() "
      "WHERE database_name = current_database()) AS v;\nCREATE TABLE kept AS SELECT 7 AS a;";
  for (const char* file : {"test.duckdb", "memory.duckdb", "it's.db.duckdb"}) {
    std::string expected_out;
    for (const char* mode : {"opened", "after"}) {
      const fs::path folder = dir_ / mode;
      fs::create_directories(folder);
      const std::string path = (folder / file).string();
      std::vector<std::string> args = {path, "-storage-version", "v1.5.0", "-no-init", "-json", "-bail"};
      if (std::string_view(mode) == "after") args.push_back("-open-after-script");
      auto r = run(args, probe);
      ASSERT_EQ(r.exit_code, 0) << file << " " << mode << ": " << r.err;
      // The folder is the only difference the two sessions may show.
      std::string out = r.out;
      for (std::size_t at; (at = out.find(folder.string())) != std::string::npos;)
        out.replace(at, folder.string().size(), "<folder>");
      if (expected_out.empty()) {
        expected_out = out;
        EXPECT_NE(out.find("\"t\":\"<folder>/" + std::string(file) + ".tmp\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"v\":\"v1.5.0+\""), std::string::npos) << out;
      } else {
        EXPECT_EQ(out, expected_out) << file;
      }
      auto kept = run({path, "-no-init", "-json"}, "SELECT a FROM kept;");
      EXPECT_EQ(kept.out, "[{\"a\":7}]\n") << file << " " << mode << ": " << kept.err;
    }
  }
}

// A script that says its database stays in memory runs on the in-memory database the program
// started on, with the file's folder for temporary files, and makes no file; told to leave that
// database unclosed, it still prints everything and fails as usual. The line means nothing to a
// program that opened the file first.
TEST_F(ShellProgram, AScriptKeptInMemoryMakesNoFile) {
  const std::string script = std::string(sorbel::kInMemoryScriptLine) +
                             "CREATE VIEW v AS SELECT range AS a FROM range(3);\n"
                             "SELECT current_database() AS d, current_setting('temp_directory') AS t, count(*) AS n FROM v;\n";
  ::setenv("SORBEL_DUCKDB_EXIT_UNCLOSED", db_path().c_str(), 1);
  auto r = run({db_path(), "-no-init", "-json", "-bail", "-open-after-script"}, script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"d\":\"memory\",\"t\":\"" + db_path() + ".tmp\",\"n\":3}]\n");
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_FALSE(fs::exists(db_path() + ".wal"));
  auto failed = run({db_path(), "-no-init", "-json", "-bail", "-open-after-script"},
                    std::string(sorbel::kInMemoryScriptLine) + "SELECT nope;\n");
  ::unsetenv("SORBEL_DUCKDB_EXIT_UNCLOSED");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Binder Error"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(db_path()));

  auto opened = run({db_path(), "-no-init", "-json", "-bail"}, std::string(sorbel::kInMemoryScriptLine) + "CREATE TABLE t AS SELECT 1 AS a;\n");
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(fs::exists(db_path()));
}

// A script can ask for row texts itself, first or after the in-memory line, the column's name a
// JSON string (here one with a quote and a line break in it): the program prints as the
// variable makes it print, without "-json" given. Anywhere else the line is a comment, and a
// program that opened the file first never reads it.
TEST_F(ShellProgram, AScriptAsksForRowTextsItself) {
  const std::string query = "SELECT 7 AS \"a\"\"\nb\", 'x' AS c;\n";
  const std::string rows = std::string(1, sorbel::kRowTextsBegin) + "\x01" "1:7" "{\"a\\\"\\nb\":7,\"c\":\"x\"}\n" +
                           std::string(1, sorbel::kRowTextsEnd) + "\n";
  const std::string line = sorbel::row_texts_script_line("a\"\nb");
  EXPECT_EQ(line, "-- sorbel: row texts \"a\\\"\\nb\"\n");
  for (const std::string& head : {line, std::string(sorbel::kInMemoryScriptLine) + line}) {
    auto r = run({db_path(), "-no-init", "-bail", "-open-after-script"}, head + query);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, rows) << head;
  }
  for (const std::string& script : {"SELECT 1 AS one;\n" + line + query, "-- sorbel: row texts a\n" + query}) {
    auto r = run({db_path(), "-no-init", "-json", "-bail", "-open-after-script"}, script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.starts_with(sorbel::kRowTextsBegin)) << r.out;
  }
  auto opened_first = run({db_path(), "-no-init", "-json", "-bail"}, line + query);
  EXPECT_EQ(opened_first.exit_code, 0) << opened_first.err;
  EXPECT_EQ(opened_first.out, "[{\"a\\\"\\nb\":7,\"c\":\"x\"}]\n");
}

// The point of reading the script first: the program may start while another process holds the
// database, which it then opens only once the script is in; a database still held then fails
// as opening it fails.
TEST_F(ShellProgram, OpeningAfterTheScriptWaitsForTheHolderToLetGo) {
  ASSERT_EQ(run({db_path(), "-no-init", "-bail"}, "CREATE TABLE t AS SELECT 1 AS a;").exit_code, 0);
  for (bool let_go : {true, false}) {
    // The lock DuckDB takes on its file, held by this process as another DuckDB would hold it.
    const int held = ::open(db_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);
    int script[2];
    ASSERT_EQ(::pipe2(script, O_CLOEXEC), 0);
    const fs::path out = dir_ / "held.out", err = dir_ / "held.err";
    std::string program = std::string(SORBEL_BIN_DIR) + "/duckdb";
    std::vector<std::string> args = {program, db_path(), "-no-init", "-json", "-bail", "-open-after-script"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, script[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(script[0]);
    ASSERT_EQ(spawned, 0);
    // Time for the program to start, DuckDB with it, while the file is held.
    ::usleep(300 * 1000);
    if (let_go) ::close(held);
    const std::string text = "SELECT a FROM t;";
    EXPECT_EQ(::write(script[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(script[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!let_go) ::close(held);
    ASSERT_TRUE(WIFEXITED(status));
    if (let_go) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(err);
      EXPECT_EQ(read_file(out), "[{\"a\":1}]\n");
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(read_file(out), "");
      EXPECT_NE(read_file(err).find("Could not set lock on file"), std::string::npos) << read_file(err);
    }
  }
}

TEST_F(ShellProgram, EmptyOrCommentOnlyScriptSucceedsSilently) {
  for (std::string script : {"", "  \n", "-- nothing here\n/* nor; here */ ;\n"}) {
    auto r = run_json(script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ShellProgram, RefusesDotCommands) {
  auto r = run_json(".mode csv\nSELECT 1 AS a;");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("dot-commands are not supported"), std::string::npos) << r.err;

  auto go_on = run({":memory:", "-json"}, "  .shell rm -rf x\nSELECT 1 AS a;");
  EXPECT_EQ(go_on.exit_code, 1);
  EXPECT_EQ(go_on.out, "[{\"a\":1}]\n");
}

TEST_F(ShellProgram, InstallOfBuiltInExtensionIsNoOp) {
  auto r = run_json("INSTALL json; FORCE INSTALL 'parquet'; INSTALL icu FROM core; LOAD json;\n"
                    "SELECT json_extract('{\"k\":3}', '$.k')::INT AS k;");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"k\":3}]\n");
}

TEST_F(ShellProgram, InstallOfOtherExtensionFailsWithDuckDbError) {
  auto r = run_json("INSTALL httpfs;");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("httpfs"), std::string::npos) << r.err;
}

// A session held to a workspace's files reads what its list allows and nothing else, however
// the path is spelt (a "..", a glob, a link made earlier), through DuckDB and through the
// program's own workbook reader alike; nothing is written outside its private folder, not even
// into a listed folder; and the script cannot lift any of it.
TEST_F(ShellProgram, AConfinedSessionReadsOnlyItsListAndWritesOnlyIntoItsPrivateFolder) {
  const fs::path ws = fs::canonical(dir_) / "ws";
  const fs::path own = fs::canonical(dir_) / "private";
  fs::create_directories(ws / ".sorbel" / "keys");
  fs::create_directories(ws / "data");
  fs::create_directories(ws / "pipelines");
  fs::create_directories(own);
  std::ofstream(ws / ".sorbel" / "keys" / "secret.key") << "TOPSECRETKEY\n";
  std::ofstream(ws / "data" / "orders.csv") << "id,amount\n1,10\n";
  std::ofstream(ws / "pipelines" / "p.json") << "{}";
  fs::create_symlink("../.sorbel/keys/secret.key", ws / "data" / "k.csv");
  const std::string book = (ws / "data" / "book.xlsx").string();
  ASSERT_EQ(run_json("COPY (SELECT r FROM (SELECT 1 AS n) AS r) TO '" + book + "' (FORMAT 'sorbel_xlsx', HEADER true);").exit_code, 0);
  const fs::path list = own / "confinement";
  std::ofstream(list) << "writable\t" << own.string() << "\nfolder\t" << (ws / "data").string() << "\nfolder\t"
                      << (ws / "pipelines").string() << "\n";

  struct Case {
    std::string sql;
    std::string err;  // empty: the statement succeeds
  };
  const std::string w = ws.string();
  const std::string refused = "file system operations are disabled by configuration";
  const std::vector<Case> cases = {
      {"SELECT amount FROM read_csv('" + w + "/data/orders.csv');", ""},
      {"SELECT n FROM sorbel_read_xlsx('" + book + "');", ""},
      {"COPY (SELECT 1 AS x) TO '" + own.string() + "/out.csv';", ""},
      {"SELECT * FROM read_csv('" + w + "/.sorbel/keys/secret.key');", refused},
      {"SELECT * FROM read_csv('" + w + "/data/../.sorbel/keys/secret.key');", refused},
      {"SELECT content FROM read_text('" + w + "/.sorb?l/keys/*');", refused},
      {"SELECT content FROM read_text('" + w + "/data/k.csv');", refused},
      {"SELECT * FROM sorbel_read_xlsx('" + w + "/data/k.csv');", refused},
      {"SELECT * FROM read_csv('/etc/passwd');", refused},
      {"COPY (SELECT 1 AS x) TO '" + w + "/data/new.csv';", "Permission denied"},
      {"COPY (SELECT 1 AS x) TO '" + w + "/pipelines/p.json';", "Permission denied"},
      {"COPY (SELECT 1 AS _sorbel_done) TO '" + w + "/data/done.json' (FORMAT 'json', ARRAY false);", "Permission denied"},
      {"COPY (SELECT 1 AS _sorbel_done) TO '" + own.string() + "/done.json' (FORMAT 'json', ARRAY false);", ""},
      {"ATTACH '" + w + "/data/new.db';", "Permission denied"},
      {"SET enable_external_access = true;", "Cannot enable external access while database is running"},
      {"SET allowed_directories = ['/'];", "Cannot change allowed_directories when enable_external_access is disabled"},
      {"LOAD spatial;", "Loading external extensions is disabled through configuration"},
      {"SET TimeZone = 'UTC';", ""},
  };
  for (const Case& c : cases) {
    auto r = run({":memory:", "-no-init", "-json", "-bail", "-confine", list.string()}, c.sql);
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << c.sql << "\n" << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.sql << "\n" << r.err;
    }
    EXPECT_EQ((r.out + r.err).find("TOPSECRETKEY"), std::string::npos) << c.sql;
  }
  EXPECT_FALSE(fs::exists(ws / "data" / "new.csv"));
  EXPECT_FALSE(fs::exists(ws / "data" / "new.db"));
  EXPECT_FALSE(fs::exists(ws / "data" / "done.json"));
  EXPECT_EQ(read_file(ws / "pipelines" / "p.json"), "{}");

  auto missing = run({"-confine", (own / "nothing").string(), "-c", "SELECT 1"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: cannot read the confinement file"), std::string::npos) << missing.err;
}

// The engine's marker COPYs are written by the program itself, byte for byte as DuckDB writes
// them, where the script reaches them and only there; one it cannot write fails as DuckDB's own.
TEST_F(ShellProgram, WritesTheEnginesMarkersAsDuckDbWouldWhereTheScriptReachesThem) {
  const std::string d = dir_.string();
  auto r = run({":memory:", "-no-init", "-json", "-bail"},
               "SELECT 1 AS a;\nCOPY (SELECT NULL AS _sorbel_r) TO '" + d + "/it''s.json' (FORMAT 'json', ARRAY false);\n"
               "COPY (SELECT 1 AS _sorbel_done) TO '" + d + "/done.json' (FORMAT 'json', ARRAY false)  ;\n"
               "COPY (SELECT 1 AS x) TO '" + d + "/other.json' (FORMAT 'json', ARRAY false);");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"a\":1}]\n");
  EXPECT_EQ(read_file(dir_ / "it's.json"), "{\"_sorbel_r\":null}\n");
  EXPECT_EQ(read_file(dir_ / "done.json"), "{\"_sorbel_done\":1}\n");
  EXPECT_EQ(read_file(dir_ / "other.json"), "{\"x\":1}\n");

  auto failed = run({":memory:", "-no-init", "-bail"},
                    "SELECT nope;\nCOPY (SELECT 1 AS _sorbel_done) TO '" + d + "/never.json' (FORMAT 'json', ARRAY false);");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir_ / "never.json"));
  auto unwritable = run({":memory:", "-no-init", "-bail"},
                        "COPY (SELECT 1 AS _sorbel_done) TO '" + d + "/no/such/folder.json' (FORMAT 'json', ARRAY false);");
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_NE(unwritable.err.find("IO Error: Cannot open file"), std::string::npos) << unwritable.err;
}

// A marker folder holding a "marks" file takes its null-count markers as lines of that file, in
// the order the script reaches them, and no file each; a count, or another folder's marker, is a
// file as before.
TEST_F(ShellProgram, PutsNullCountMarkersIntoTheFoldersMarkerLog) {
  fs::create_directories(dir_ / "m");
  std::ofstream(dir_ / "m" / "marks").close();
  const std::string m = (dir_ / "m").string(), d = dir_.string();
  auto r = run({":memory:", "-no-init", "-bail"},
               "COPY (SELECT NULL AS _sorbel_r) TO '" + m + "/0.json' (FORMAT 'json', ARRAY false);\n"
               "COPY (SELECT COUNT(*) AS _sorbel_r FROM range(3)) TO '" + m + "/1.json' (FORMAT 'json', ARRAY false);\n"
               "COPY (SELECT NULL AS _sorbel_r) TO '" + d + "/2.json' (FORMAT 'json', ARRAY false);\n"
               "COPY (SELECT NULL AS _sorbel_r) TO '" + m + "/3.json' (FORMAT 'json', ARRAY false);\n"
               "SELECT nope;\n"
               "COPY (SELECT NULL AS _sorbel_r) TO '" + m + "/4.json' (FORMAT 'json', ARRAY false);\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(dir_ / "m" / "marks"), "0.json\n3.json\n");
  EXPECT_FALSE(fs::exists(dir_ / "m" / "0.json"));
  EXPECT_FALSE(fs::exists(dir_ / "m" / "3.json"));
  EXPECT_EQ(read_file(dir_ / "m" / "1.json"), "{\"_sorbel_r\":3}\n");
  EXPECT_EQ(read_file(dir_ / "2.json"), "{\"_sorbel_r\":null}\n");
}

TEST_F(ShellProgram, RejectsUnknownFlagsAndMissingValues) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-nosuchflag"}, {":memory:", "-c"},
                                        {":memory:", "-storage-version"}, {"a.duckdb", "b.duckdb"}}) {
    auto r = run(args, "SELECT 1;");
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

// Help is an answer, not an unknown option: the usage on standard output, exit 0, and no
// script is read or run.
TEST_F(ShellProgram, HelpPrintsTheUsage) {
  for (const char* flag : {"--help", "-help", "-h", "--h"}) {
    RunOutput r = run({db_path(), flag}, "CREATE TABLE t AS SELECT 1;");
    EXPECT_EQ(r.exit_code, 0) << flag << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: duckdb [DATABASE] [OPTIONS]\n")) << flag << r.out;
    EXPECT_NE(r.out.find("-json"), std::string::npos);
    EXPECT_EQ(r.err, "") << flag;
  }
  EXPECT_FALSE(fs::exists(db_path())) << "help ran the script";
}

TEST_F(ShellProgram, PlainModePrintsHeaderAndTabSeparatedRows) {
  auto r = run({":memory:"}, "SELECT 1 AS a, 'x' AS b, NULL AS c, [1, 2] AS d;");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a\tb\tc\td\n1\tx\tNULL\t[1,2]\n");
}

TEST_F(ShellProgram, ListAndNoheaderChangeThePlainMode) {
  auto r = run({":memory:", "-noheader", "-list"}, "SELECT 1 AS a, 'x' AS b;");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1|x\n");
  auto listed = run({":memory:", "--list"}, "SELECT 1 AS a, 'x' AS b;");
  EXPECT_EQ(listed.out, "a|b\n1|x\n");
}

// The two probes a build makes of the DuckDB program it packs, answered as DuckDB's own
// program answers them.
TEST_F(ShellProgram, AnswersTheVersionAndPlatformProbes) {
  RunOutput version = run({"-no-init", "--version"}, "CREATE TABLE never_run AS SELECT 1;");
  EXPECT_EQ(version.exit_code, 0) << version.err;
  ASSERT_TRUE(version.out.starts_with("v1.")) << version.out;
  // "v<version> <source id>" and a line break: two words, the second a hexadecimal id.
  const std::size_t space = version.out.find(' ');
  ASSERT_NE(space, std::string::npos);
  const std::string id = version.out.substr(space + 1);
  ASSERT_TRUE(id.ends_with("\n"));
  EXPECT_GE(id.size(), 8u);
  EXPECT_EQ(id.substr(0, id.size() - 1).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(version.err, "");

  RunOutput platform = run({"-no-init", "-noheader", "-list", "-c", "PRAGMA platform;"});
  EXPECT_EQ(platform.exit_code, 0) << platform.err;
  EXPECT_EQ(platform.out, "linux_amd64\n");
}

// DuckDB sees each statement without the script's lines before it; its error must still name
// the script line and put the caret under the same text, also when statements share a line,
// when the failure comes while rows are fetched, and for the script's first statement.
struct ErrorPlaceCase {
  std::string name;
  std::string script;
  std::string err;
};

std::string repeat_lines(std::string_view line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

class ShellErrorPlace : public ShellProgram, public testing::WithParamInterface<ErrorPlaceCase> {};

TEST_P(ShellErrorPlace, NamesScriptLineAndColumn) {
  auto r = run_json(GetParam().script);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellErrorPlace,
    testing::Values(
        ErrorPlaceCase{"second_line_of_statement_after_many_lines",
                       repeat_lines("SELECT 1 AS a;\n", 5000) + "SELECT 2 AS b; SELECT 3 AS c,\n  nope FROM range(1);\n",
                       "Binder Error: Referenced column \"nope\" not found in FROM clause!\nCandidate bindings: "
                       "\"range\"\n\nLINE 5002:   nope FROM range(1)\n             ^\n"},
        ErrorPlaceCase{"shares_line_after_many_lines",
                       repeat_lines("SELECT 1 AS a;\n", 998) + "SELECT 2 AS b;   SELECT nope;\n",
                       "Binder Error: Referenced column \"nope\" was not found because the FROM clause is "
                       "missing\n\nLINE 999:                  SELECT nope\n                                  ^\n"},
        ErrorPlaceCase{"parser_error_after_statements_on_its_line",
                       repeat_lines("SELECT 1 AS a;\n", 9) + "SELECT 1 AS a; SELEC 2;\n",
                       "Parser Error: syntax error at or near \"SELEC\"\n\nLINE 10:                SELEC 2\n"
                       "                        ^\n"},
        ErrorPlaceCase{"while_fetching_converted_rows",
                       repeat_lines("SELECT 1 AS a;\n", 99) +
                           "  SELECT DATE '2024-01-01' AS d, s::INT AS n FROM (VALUES ('abc')) t(s);\n",
                       "Conversion Error: Could not convert string 'abc' to INT32 when casting from source column "
                       "s\n\nLINE 100:   SELECT DATE '2024-01-01' AS d, s::INT AS n FROM (VALUES ('abc')) t(s)\n"
                       "                                            ^\n"},
        ErrorPlaceCase{"first_statement", "  SELECT nope, 1 AS x;\nSELECT 1 AS a;\n",
                       "Binder Error: Referenced column \"nope\" was not found because the FROM clause is "
                       "missing\n\nLINE 1:   SELECT nope, 1 AS x\n                 ^\n"},
        ErrorPlaceCase{"far_along_one_line", repeat_lines("SELECT 1 AS a; ", 40) + "SELECT nope;\n",
                       "Binder Error: Referenced column \"nope\" was not found because the FROM clause is "
                       "missing\n\nLINE 1: ...                                                        SELECT "
                       "nope\n                                                                          ^\n"}),
    [](const auto& info) { return info.param.name; });

// Deeply nested input recurses in DuckDB once per level, on the program's own thread and on
// DuckDB's workers; it must end in a result or DuckDB's error, never in a stack overflow.
TEST_F(ShellProgram, DeeplyNestedInputEndsInResultOrError) {
  auto nested = run_json("SELECT length(json_structure(repeat('[', 100000) || repeat(']', 100000))) AS n;");
  EXPECT_EQ(nested.exit_code, 0) << nested.err;
  EXPECT_EQ(nested.out, "[{\"n\":200006}]\n");

  auto on_workers = run_json(
      "SELECT count(json_structure(s)) AS n FROM (SELECT CASE WHEN i % 100000 = 5 THEN repeat('[', 100000) || "
      "repeat(']', 100000) ELSE '1' END AS s FROM range(3000000) t(i));");
  EXPECT_EQ(on_workers.exit_code, 0) << on_workers.err;
  EXPECT_EQ(on_workers.out, "[{\"n\":3000000}]\n");

  auto parentheses = run_json("SELECT " + std::string(100000, '(') + "1" + std::string(100000, ')') + " AS x;\nSELECT 2 AS y;");
  EXPECT_EQ(parentheses.exit_code, 1);
  EXPECT_EQ(parentheses.out, "");
  EXPECT_TRUE(parentheses.err.starts_with("Parser Error: ")) << parentheses.err.substr(0, 200);
}

TEST_F(ShellProgram, StreamsLargeResultsAsOneValidArray) {
  auto r = run_json("SELECT i, 'row ' || i AS s FROM range(100000) t(i) ORDER BY i");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rows = nlohmann::json::parse(r.out);
  ASSERT_EQ(rows.size(), 100000u);
  EXPECT_EQ(rows[99999]["s"], "row 99999");
}

}  // namespace
