// The code.python step through a real /usr/bin/python3 and the real duckdb program.

#include "engine/code/python_step.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/code/code_runtimes.h"
#include "engine/code/exchange_files.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/plan/compilers/code/python_compiler.h"
#include "tests/code/code_test_support.h"
#include "tests/support/delayed_stop.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::real_duckdb;

// Every test gets its own scratch directory with a database file path inside it. sql() fills that
// database, run() drives the step on it, and rows() reads back what landed, so the three must keep
// using the same database_.
class PythonStep : public testing::Test {
 protected:
  // run() finds the step by name in the registry, so the runtimes have to be registered before a
  // test body starts.
  void SetUp() override { register_code_runtimes(); }

  void sql(const std::string& text) { testing_support::run_sql_or_fail(database_, text); }
  Json rows(const std::string& query) { return testing_support::query_rows(database_, query); }
  // Calls the executor directly with a hand-built NativeCall, without a plan. A test that needs to
  // cancel passes its own context; the copy taken here still reaches the same cancel flag, because
  // the context holds it through a pointer.
  Result<std::string> run(const std::string& upstream, const std::string& output, const std::string& code,
                          EngineContext* with = nullptr) {
    EngineContext ctx = with ? *with : new_run_handle(real_duckdb());
    // The spec's fields are node, upstream and code. The output relation's name doubles as the
    // node name, and goes into the call again as the relation to write.
    JsonValue settings(code_step_spec_to_json({output, upstream, code}));
    PlanStage stage;
    const NativeKind* kind = find_native_kind("run_python_transform");
    EXPECT_NE(kind, nullptr);
    NativeExecutor exec = native_executor(*kind);
    EXPECT_NE(exec, nullptr);
    return exec(NativeCall{ctx, database_, {}, stage, settings, output, nullptr, nullptr, nullptr});
  }
  // The input, output and script names all contain ".py" after the database name, so one substring
  // finds any of the three. A test must not put a file of its own with ".py" in its name into the
  // scratch directory, or this reports a leftover.
  bool exchange_files_left() const {
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().find(".py") != std::string::npos) return true;
    return false;
  }

  // Has to stay declared above database_, whose initializer reads this path; members are
  // initialized in declaration order.
  ScratchDir dir_;
  std::string database_ = (dir_.path() / "run.duckdb").string();
  EnvOverride python_{"SORBEL_PYTHON_BIN", "/usr/bin/python3"};
};

TEST_F(PythonStep, RowModeTransformsKeepsAndDropsRowsAndWritesTypedValuesAsText) {
  sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a', TIMESTAMP '2024-01-02 03:04:05'), "
      "(2, 'b', TIMESTAMP '2024-05-06 07:08:09'), (3, 'c', NULL)) t(id, name, ts)");
  // Row 2 returns None and is dropped, while ids 1 and 3 become 10 and 30. The timestamp arrives
  // as a str and NULL as None. A datetime.date is not something json can write by itself, so it
  // lands as text such as 2020-01-03.
  const std::string code =
      "import datetime\n"
      "def process(row):\n"
      "    if row['id'] == 2:\n"
      "        return None\n"
      "    return {'id': row['id'] * 10, 'upper': row['name'].upper(),\n"
      "            'ts_type': type(row['ts']).__name__,\n"
      "            'when': datetime.date(2020, 1, row['id'])}\n";
  auto r = run("up", "out", code);
  ASSERT_TRUE(r) << r.error().display();
  // The count is of rows written, not rows read: three go in, one is dropped, and the summary says
  // 2.
  EXPECT_EQ(*r, "code.python: transformed 2 row(s) into out");
  EXPECT_EQ(rows("SELECT * FROM out ORDER BY id"),
            Json::parse(R"([{"id":10,"upper":"A","ts_type":"str","when":"2020-01-01"},
                            {"id":30,"upper":"C","ts_type":"NoneType","when":"2020-01-03"}])"));
  EXPECT_FALSE(exchange_files_left());
}

// What the code sees of DuckDB's numbers: a DECIMAL is a decimal.Decimal, integers of any size
// Python's own, NaN and the infinities floats, a nested number no float holds a Decimal too.
TEST_F(PythonStep, RowModeHandsTheCodeExactNumbers) {
  // Each value sits where a double would lose it: 19 significant digits, the negative of 2^127 -
  // 1, and 2^64 - 1. The infinity and NaN are there because standard JSON has no number for them.
  sql("CREATE TABLE up AS SELECT 12345678901234567.89::DECIMAL(38,2) AS d, 1.50::DECIMAL(10,2) AS small, "
      "-170141183460469231731687303715884105727::HUGEINT AS h, 18446744073709551615::UBIGINT AS ub, "
      "'-inf'::DOUBLE AS f, [0.5, 'nan'::DOUBLE] AS fl, '{\"n\": 12345678901234567.89}'::JSON AS j");
  // Types and comparisons are settled inside Python and come back as text or booleans, so the
  // landing step and the test's own JSON parser cannot hide a lost digit. The JSON column reaches
  // the code as text, which is why it calls json.loads itself.
  const std::string code =
      "import json, math\n"
      "from decimal import Decimal\n"
      "def process(row):\n"
      "    return {'d': repr(row['d']), 'small': repr(row['small']), 'h': row['h'] == -(2**127 - 1),\n"
      "            'ub': row['ub'] == 2**64 - 1, 'f': row['f'] == -math.inf, 'fl0': type(row['fl'][0]).__name__,\n"
      "            'fl1': math.isnan(row['fl'][1]), 'j': repr(json.loads(row['j'], parse_float=Decimal)['n'])}\n";
  auto r = run("up", "out", code);
  ASSERT_TRUE(r) << r.error().display();
  // The value survives exactly but its scale does not: 1.50 is seen as Decimal('1.5').
  EXPECT_EQ(rows("SELECT * FROM out"),
            Json::parse(R"j([{"d":"Decimal('12345678901234567.89')","small":"Decimal('1.5')","h":true,"ub":true,
                             "f":true,"fl0":"float","fl1":true,"j":"Decimal('12345678901234567.89')"}])j"));
}

// A column the code changes lands as a type that holds what it returned, never rounded into the
// input's type; a number no type holds fails naming the column and the row.
TEST_F(PythonStep, RowModeLandsChangedValuesInTypesThatHoldThem) {
  // The end of range(1, 3) is exclusive, so there are two rows, i = 1 and i = 2.
  sql("CREATE TABLE up AS SELECT i::INTEGER AS i, 12345678901234567.89::DECIMAL(38,2) AS d, "
      "TIMESTAMP '2024-01-02 03:04:05' AS ts, 'nan'::DOUBLE AS f FROM range(1, 3) r(i)");
  // i is multiplied before ts is tested, so row 1 holds exactly 2**70 and keeps its timestamp,
  // while row 2 holds 2**71 and gets 'n/a'. That single text turns the whole ts column into
  // VARCHAR.
  auto r = run("up", "out",
               "from decimal import Decimal\n"
               "def process(row):\n"
               "    row['i'] = row['i'] * 2**70\n"
               "    row['d'] = row['d'] + Decimal('0.001')\n"
               "    row['ts'] = 'n/a' if row['i'] > 2**70 else row['ts']\n"
               "    row['half'] = Decimal('0.5')\n"
               "    row['inf'] = float('inf')\n"
               "    return row\n");
  ASSERT_TRUE(r) << r.error().display();
  // Values are cast to VARCHAR so that big integers, nan and inf are compared as text. 2**70 does
  // not fit BIGINT, so i becomes HUGEINT. The sum 12345678901234567.891 has 17 digits before the
  // point and 3 after, hence DECIMAL(20,3). The untouched f stays DOUBLE.
  EXPECT_EQ(rows("SELECT typeof(i) AS i, i::VARCHAR AS iv, typeof(d) AS d, d::VARCHAR AS dv, typeof(ts) AS ts, "
                 "ts AS tv, typeof(f) AS f, f::VARCHAR AS fv, typeof(half) AS half, inf::VARCHAR AS inf "
                 "FROM out ORDER BY i"),
            Json::parse(R"j([
              {"i":"HUGEINT","iv":"1180591620717411303424","d":"DECIMAL(20,3)","dv":"12345678901234567.891",
               "ts":"VARCHAR","tv":"2024-01-02 03:04:05","f":"DOUBLE","fv":"nan","half":"DECIMAL(1,1)","inf":"inf"},
              {"i":"HUGEINT","iv":"2361183241434822606848","d":"DECIMAL(20,3)","dv":"12345678901234567.891",
               "ts":"VARCHAR","tv":"n/a","f":"DOUBLE","fv":"nan","half":"DECIMAL(1,1)","inf":"inf"}])j"));

  // The number has 30 digits before the point and 10 after, 40 in all, and DuckDB's DECIMAL stops
  // at 38. Only the second row returns it, and the error counts rows from 1.
  auto unheld = run("up", "out2", "from decimal import Decimal\ndef process(row):\n"
                                  "    return {'i': row['i'], 'wide': Decimal('1' * 30 + '.' + '1' * 10) if row['i'] == 2 else 1}\n");
  ASSERT_FALSE(unheld);
  EXPECT_EQ(unheld.error().message(),
            "code.python: column \"wide\" holds 111111111111111111111111111111.1111111111 in row 2, which no column "
            "type holds with every digit; return it as a text or round it in the code");
}

TEST_F(PythonStep, EmptyUpstreamGivesAnEmptyTableWithItsColumnsWithoutStartingPython) {
  // The relation's real name is up"q. It is doubled here as SQL needs, but passed raw to run(), so
  // the step has to do its own quoting.
  sql("CREATE TABLE \"up\"\"q\" (id INTEGER, name VARCHAR)");
  // The script would exit with status 3 as soon as Python ran it, so a successful result proves
  // that no interpreter was started.
  auto r = run("up\"q", "out", "raise SystemExit(3)\ndef process(row):\n    return row\n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "code.python: 0 upstream rows -> out");
  EXPECT_EQ(rows("SELECT column_name FROM information_schema.columns WHERE table_name = 'out' ORDER BY ordinal_position"),
            Json::parse(R"([{"column_name":"id"},{"column_name":"name"}])"));
}

TEST_F(PythonStep, FailuresNameTheCauseAndLeaveNoExchangeFiles) {
  sql("CREATE TABLE up AS SELECT 1 AS id");
  struct Case {
    std::string code;
    std::string starts;        // the error begins with this
    std::string contains;      // and holds this
    std::string not_contains;  // but never this
  };
  // The first script fails on stderr after printing to stdout, and only stderr may show. The
  // second defines no known function, so it falls to row mode and the call to process fails. The
  // third runs cleanly in Python but returns a list, which is refused when the output is parsed.
  // The fourth never compiles, and Python prints no Traceback line for that, so only the prefix is
  // checked.
  const Case cases[] = {
      {"print('noise on stdout')\ndef process(row):\n    raise ValueError('bad row')\n",
       "code.python: Traceback (most recent call last):", "ValueError: bad row", "noise on stdout"},
      {"x = 1\n", "code.python: Traceback", "NameError: name 'process' is not defined", ""},
      {"def process(row):\n    return [1, 2]\n", "code.python: parse output: ", "object", ""},
      {"def process(row):\n  return {'a': 1}\n   bad indent\n", "code.python: ", "IndentationError", ""},
  };
  for (const auto& c : cases) {
    auto r = run("up", "out", c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with(c.starts)) << m;
    EXPECT_NE(m.find(c.contains), std::string::npos) << m;
    // An empty string is found at position 0 of any message, so without this guard the cases that
    // forbid nothing would fail.
    if (!c.not_contains.empty()) {
      EXPECT_EQ(m.find(c.not_contains), std::string::npos) << m;
    }
    // Rebuilds the message up to its last character that is neither a space nor a newline; the two
    // are equal only when nothing trails.
    EXPECT_EQ(m, std::string(m.data(), m.find_last_not_of(" \n") + 1)) << "trimmed";
    EXPECT_FALSE(exchange_files_left()) << c.code;
  }

  // Takes over from the fixture's python_ for the rest of the test. By now the database and
  // upstream are known to work, so the failure comes from starting the program.
  EnvOverride missing("SORBEL_PYTHON_BIN", (dir_.path() / "no-such-python").string());
  auto r = run("up", "out", "def process(row):\n    return row\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("code.python: cannot run python: No such file or directory"))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" (install Python 3 or set SORBEL_PYTHON_BIN)"));
  EXPECT_FALSE(exchange_files_left());
}

TEST_F(PythonStep, ScriptThatWritesNoOutputFailsReadingIt) {
  sql("CREATE TABLE up AS SELECT 1 AS id");
  // User code runs before the row loop, so os._exit(0) ends the process with a success status and
  // no output written. The exit status gives nothing away; the failure appears only when the
  // output file is read.
  auto r = run("up", "out", "import os\ndef process(row):\n    return row\nos._exit(0)\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("code.python: read output: ")) << r.error().message();
  EXPECT_FALSE(exchange_files_left());
}

TEST_F(PythonStep, CancelKillsTheInterpreterAndWhatItStarted) {
  sql("CREATE TABLE up AS SELECT 1 AS id");
  const fs::path pid_file = dir_.path() / "pid";
  // The sleep sits at top level, so the script blocks before process is even defined. The file
  // object from open() is dropped at once, which makes CPython close and flush it; the pid is
  // therefore on disk before the long sleep begins.
  const std::string code =
      "import subprocess, time\n"
      "child = subprocess.Popen(['sleep', '30'])\n"
      "open(r'" + pid_file.string() + "', 'w').write(str(child.pid))\n"
      "time.sleep(30)\n"
      "def process(row):\n    return row\n";
  EngineContext ctx = new_run_handle(real_duckdb());
  auto start = std::chrono::steady_clock::now();
  // Starts as a success, so the check below can only pass if run() really returned an error.
  Result<std::string> r = std::string();
  {
    // Shares the cancel flag with the copy of ctx that run() makes. The inner block ends its
    // lifetime before the outcome is checked.
    testing_util::DelayedStop stop(*ctx.cancel, pid_file);
    r = run("up", "out", code, &ctx);
  }
  // Both sleeps last 30 seconds, so a step that waited for either of them would go well past this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // The pid belongs to the sleep, not to Python, so killing the interpreter alone would not be
  // enough.
  EXPECT_TRUE(testing_support::process_gone_soon(testing_util::stand_in_pid(pid_file)));
}

// Holds only where /usr/bin/python3 cannot import pyarrow. Each script is valid, so the missing
// module is the sole cause of the error.
TEST_F(PythonStep, TableAndBatchModesWithoutPyarrowSaySoAndPointToRowMode) {
  sql("CREATE TABLE up AS SELECT 1 AS id");
  for (auto [code, name] : {std::pair{"def transform(table):\n    return table\n", "transform(table)"},
                            std::pair{"def transform_batches(batch):\n    return batch\n", "transform_batches(batch)"}}) {
    auto r = run("up", "out", code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("code.python: a script defining {} needs pyarrow in /usr/bin/python3; install it, or "
                          "define process(row) instead to keep the row-at-a-time mode",
                          name));
    EXPECT_FALSE(exchange_files_left());
  }
}

// The wrapper scripts of the two Parquet modes against a labelled test-only pyarrow stand-in
// (tests/code/fixtures/pyarrow_standin) that moves Parquet through the real duckdb program.
class PythonStepWithArrowStandIn : public PythonStep {
 protected:
  // A child process takes its environment when it starts. As members, both variables are in place
  // before the test body runs the step.
  EnvOverride path_{"PYTHONPATH", std::string(SORBEL_SOURCE_DIR) + "/tests/code/fixtures/pyarrow_standin"};
  EnvOverride duckdb_{"SORBEL_TEST_DUCKDB", real_duckdb().string()};
};

TEST_F(PythonStepWithArrowStandIn, TableAndBatchModesLandTypedRows) {
  sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, TIMESTAMP '2024-01-02 03:04:05'), "
      "(2, TIMESTAMP '2024-05-06 07:08:09')) t(id, ts)");
  const std::string types =
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'out' ORDER BY ordinal_position";
  struct Case {
    std::string code;
    std::string summary;
    std::string rows;
  };
  // Returning None from transform keeps the input as it is, unlike row mode, where None drops the
  // row. The second script reads INPUT_PATH, a name it never defines itself, and keeps one row.
  // The third defines both functions: transform_batches wins, giving 1 * 3 and 2 * 3, and
  // transform would exit with 9 if it were called.
  const Case cases[] = {
      {"def transform(table):\n    return None\n", "code.python: transformed 2 row(s) into out (vectorized)",
       R"([{"id":1,"ts":"2024-01-02 03:04:05"},{"id":2,"ts":"2024-05-06 07:08:09"}])"},
      {"import pyarrow.parquet as pq\ndef transform(table):\n    t = pq.read_table(INPUT_PATH)\n"
       "    t.rows = [r for r in t.rows if r['id'] == 2]\n    return t\n",
       "code.python: transformed 1 row(s) into out (vectorized)", R"([{"id":2,"ts":"2024-05-06 07:08:09"}])"},
      {"def transform_batches(batch):\n    return [{'n': r['id'] * 3} for r in batch.to_pylist()]\n"
       "def transform(table):\n    raise SystemExit(9)\n",
       "code.python: transformed 2 row(s) into out (vectorized)", R"([{"n":3},{"n":6}])"},
  };
  for (const auto& c : cases) {
    auto r = run("up", "out", c.code);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.summary);
    // Sorts by position because the first column is id in two cases and n in the third.
    EXPECT_EQ(rows("SELECT * FROM out ORDER BY 1"), Json::parse(c.rows)) << c.code;
    EXPECT_FALSE(exchange_files_left());
  }
  // The timestamp column keeps its type through the Parquet modes.
  ASSERT_TRUE(run("up", "out", cases[0].code));
  // The last case left out with the single column n, so the first was run again above. A text
  // column would print the same timestamps, so the type has to be read from the catalog.
  EXPECT_EQ(rows(types), Json::parse(R"([{"column_name":"id","data_type":"INTEGER"},
                                         {"column_name":"ts","data_type":"TIMESTAMP"}])"));

  // An empty input never calls transform_batches and lands the input's columns.
  sql("CREATE TABLE none_up AS SELECT * FROM up WHERE false");
  auto empty = run("none_up", "out", "def transform_batches(batch):\n    raise ValueError('called')\n");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "code.python: transformed 0 row(s) into out (vectorized)");
  EXPECT_EQ(rows(types), Json::parse(R"([{"column_name":"id","data_type":"INTEGER"},
                                         {"column_name":"ts","data_type":"TIMESTAMP"}])"));

  // The mode is chosen from the script's text, so the def below the exit still selects table mode
  // although Python never reaches it. A clean exit without output gets its own message here, not
  // the read error of row mode.
  auto nothing = run("up", "out", "import os\nos._exit(0)\ndef transform(table):\n    return table\n");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "code.python: transform(table) wrote nothing back");
  EXPECT_FALSE(exchange_files_left());
}

TEST(PythonMode, TopLevelDefinitionsChooseTheMode) {
  struct Case {
    const char* code;
    PythonMode mode;
  };
  // With both functions present, batch beats table, even after a \r\n line ending. An indented
  // method and an async def do not count, and Row is the answer when nothing matches. The last
  // script has no closing newline.
  const Case cases[] = {
      {"def process(row):\n    return row\n", PythonMode::Row},
      {"def transform(df):\n    return df\n", PythonMode::Table},
      {"def transform(df):\n    return df\r\ndef transform_batches(it):\n    yield from it\n", PythonMode::Batch},
      {"class A:\n    def transform(self, df):\n        return df\ndef process(row):\n    return row\n", PythonMode::Row},
      {"async def transform(df):\n    return df\n", PythonMode::Row},
      {"def transform_batches(it):\n    yield from it", PythonMode::Batch},
  };
  for (const auto& c : cases) EXPECT_EQ(python_mode(c.code), c.mode) << c.code;
}

TEST(PythonExchange, FileNamesAreTheDatabaseNameAndASafeTag) {
  // The space, the dot and the quote each become an underscore, while letters, digits and the
  // hyphen stay. The database path is kept whole, extension included, so the files sit beside it.
  auto files = exchange_file_paths("/runs/r1/run.duckdb", "my table.v2-x\"");
  EXPECT_EQ(files[0], fs::path("/runs/r1/run.duckdb.py-in-my_table_v2-x_.json"));
  EXPECT_EQ(files[1], fs::path("/runs/r1/run.duckdb.py-out-my_table_v2-x_.json"));
  EXPECT_EQ(files[2], fs::path("/runs/r1/run.duckdb.py-my_table_v2-x_.py"));
}

TEST(PythonWrapper, UserCodeSitsBetweenTheLoadAndTheLoop) {
  const std::string wrapper = python_row_wrapper("A\nB", {"amt"});
  EXPECT_TRUE(wrapper.starts_with("import json, sys\n")) << wrapper;
  const auto load = wrapper.find("__rows = json.load(open(sys.argv[1], encoding='utf-8'), parse_float=__float)\n");
  // The code has no newline at its end, so the wrapper must add one, or __out would join the
  // user's last line. The code also stays at column 0, since any added indent would change its
  // meaning.
  const auto code = wrapper.find("\nA\nB\n__out = []\nfor __row in __rows:\n    __r = process(__row)\n");
  ASSERT_NE(load, std::string::npos) << wrapper;
  // Needed before the order check: npos is the largest value, so a missing code part would pass as
  // coming after the load.
  ASSERT_NE(code, std::string::npos) << wrapper;
  EXPECT_LT(load, code);
  EXPECT_NE(wrapper.find("__decimals = [\"amt\"]\n"), std::string::npos) << wrapper;
  EXPECT_TRUE(wrapper.ends_with("    json.dump(__out, __f, default=__default)")) << wrapper;
}

TEST(PythonCompile, UpstreamThenCodeAreRequired) {
  // An empty code next to a usable script shows that script is no fallback for an empty code; it
  // is read when the code key is absent, as in the last case. The first call lacks both upstream
  // and code, and the upstream error comes first.
  auto props = Json::parse(R"({"code":"","script":"def process(r): return r"})");
  auto no_up = compile_code_step_spec("code.python", "n", props, std::nullopt);
  ASSERT_FALSE(no_up);
  EXPECT_EQ(no_up.error().message(), "code.python: upstream input required");
  auto empty = compile_code_step_spec("code.python", "n", props, "up");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "code.python: code required");
  EXPECT_EQ(empty.error().kind(), ErrorKind::Config);
  auto script = compile_code_step_spec("code.python", "n", Json::parse(R"({"script":"x"})"), "up");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, (CodeStepSpec{"n", "up", "x"}));
}

}  // namespace
}  // namespace sorbel
