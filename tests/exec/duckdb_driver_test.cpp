#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdint>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "exec_test_support.h"
#include "tests/support/delayed_stop.h"
#include "tests/support/duckdb_stand_in.h"

using namespace sorbel;
using namespace sorbel::testing_support;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A stand-in that records its arguments (one per line) and its standard input, writes the
// completion marker its script asks for, then prints `stdout_text`.
std::filesystem::path recording_script(const ScratchDir& dir, const std::string& stdout_text = "") {
  write_file(dir / "canned_out", stdout_text);
  return write_script(dir / "fake_duckdb",
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "args").string() +
                          "'\ncat > '" + (dir / "stdin").string() + "'\n" +
                          stand_in_writes_markers((dir / "stdin").string()) + "cat '" +
                          (dir / "canned_out").string() + "'");
}

// The script a call hands DuckDB: the caller's SQL, then the statement that writes the
// completion marker.
bool script_is_sql_then_marker(const std::string& script, const std::string& sql) {
  return script.starts_with(sql) &&
         script.substr(sql.size()).starts_with("\n;\nCOPY (SELECT 1 AS _sorbel_done) TO '") &&
         script.ends_with("' (FORMAT 'json', ARRAY false);\n");
}

bool wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(p) && std::filesystem::file_size(p) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Every test that makes files runs with TMPDIR pointed at a folder of its own, which must be
// empty when the test ends: whatever the test, the driver or a process they started left there
// would otherwise stay behind on the machine. A death test's child repeats the set-up inside
// the parent's folder; it keeps that folder rather than nesting another, so the parent's check
// covers what the child leaves.
class DriverTempFolder : public testing::Test {
 protected:
  static constexpr std::string_view kPrefix = "sorbel_driver_test_";

  // In the constructor and destructor rather than SetUp and TearDown, so that the folders of a
  // derived fixture's members are made inside it and are gone before the check.
  DriverTempFolder() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (base.filename().string().starts_with(kPrefix)) return;
    std::string pattern = (base / (std::string(kPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
      return;
    }
    root_ = pattern;
    tmpdir_.emplace("TMPDIR", root_->string());
  }

  ~DriverTempFolder() override {
    if (!root_) return;
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*root_, ec))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>()) << "left behind in " << root_->string();
    tmpdir_.reset();
    std::filesystem::remove_all(*root_, ec);
  }

 private:
  std::optional<std::filesystem::path> root_;
  std::optional<EnvOverride> tmpdir_;
};

// Suites of plain tests that make files.
class DuckdbDriverCommand : public DriverTempFolder {};
class DuckdbDriverMissing : public DriverTempFolder {};
class DuckdbDriverSql : public DriverTempFolder {};
class DuckdbDriverCancel : public DriverTempFolder {};

// ---------------------------------------------------------------------------------------------
// parse_duckdb_json

struct ParseCase {
  const char* name;
  std::string output;
  std::vector<std::string> arrays;  // each array dumped as compact JSON
  std::optional<std::string> error_contains;
};

class ParseDuckdbJson : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDuckdbJson, ReadsArraysInOrder) {
  const ParseCase& c = GetParam();
  DuckdbJsonArrays parsed = parse_duckdb_json(c.output);
  std::vector<std::string> dumped;
  for (const auto& array : parsed.arrays) {
    Json j = Json::array();
    for (const auto& v : array) j.push_back(*v);
    dumped.push_back(json_to_compact(j));
  }
  EXPECT_EQ(dumped, c.arrays);
  if (c.error_contains) {
    ASSERT_TRUE(parsed.error.has_value());
    EXPECT_NE(parsed.error->find(*c.error_contains), std::string::npos) << *parsed.error;
  } else {
    EXPECT_FALSE(parsed.error.has_value()) << *parsed.error;
  }
  EXPECT_EQ(parse_duckdb_json_result(c.output).size(), c.arrays.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDuckdbJson,
    testing::Values(
        ParseCase{"empty", "", {}, {}},
        ParseCase{"blank", " \n\t ", {}, {}},
        ParseCase{"two_statements", "[{\"a\":1}]\n[{\"b\":2},{\"b\":3}]\n",
                  {R"([{"a":1}])", R"([{"b":2},{"b":3}])"}, {}},
        ParseCase{"number_between_arrays_skipped", "[1] 42 [2]", {"[1]", "[2]"}, {}},
        ParseCase{"objects_and_strings_skipped", "{\"x\":[1]} \"s\" [true]", {"[true]"}, {}},
        ParseCase{"arrays_back_to_back", "[1][2]", {"[1]", "[2]"}, {}},
        ParseCase{"brackets_inside_strings", R"([{"a":"][","b":"{\"}"}])",
                  {R"([{"a":"][","b":"{\"}"}])"}, {}},
        ParseCase{"key_order_kept", R"([{"z":1,"a":2,"m":3}])", {R"([{"z":1,"a":2,"m":3}])"}, {}},
        // DuckDB's bare non-finite tokens are values (dumped as JSON, they become null); a
        // token cut short or glued to more letters is still an error.
        ParseCase{"nan_token", "[{\"x\":NaN}]", {R"([{"x":null}])"}, {}},
        ParseCase{"infinity_tokens", "[{\"x\":1}]\n[Infinity,-Infinity, NaN]",
                  {R"([{"x":1}])", "[null,null,null]"}, {}},
        ParseCase{"token_cut_short", "[Infin]", {}, "expected ident at line 1 column 7"},
        ParseCase{"minus_token_cut_short", "[-Inf", {}, "EOF while parsing a value"},
        ParseCase{"token_glued_to_letters", "NaNa [1]", {}, "trailing characters at line 1 column 4"},
        ParseCase{"truncated_second_array", "[{\"a\":1}]\n[{\"b\":", {R"([{"a":1}])"}, "EOF"},
        ParseCase{"unclosed_array", "[1, 2", {}, "EOF while parsing a list"},
        ParseCase{"number_then_letter", "7a", {}, "trailing characters at line 1 column 2"},
        ParseCase{"number_then_bracket", "7[1]", {"[1]"}, {}},
        ParseCase{"literal_then_letter", "[1] truex", {"[1]"}, "trailing characters"},
        ParseCase{"trailing_comma", "[1,]", {}, "trailing comma"},
        ParseCase{"control_char_in_string", "[\"a\tb\"]", {}, "control character"},
        ParseCase{"unicode_escapes", R"(["\u00e9\ud83d\ude00"])", {"[\"\xC3\xA9\xF0\x9F\x98\x80\"]"}, {}},
        ParseCase{"lone_surrogate", R"(["\ude00"])", {}, "surrogate"},
        // Numbers past a double's range keep their text.
        ParseCase{"number_out_of_range", "[1e400,-1e400]", {"[1e400,-1e400]"}, {}},
        ParseCase{"tiny_number", "[1e-400]", {"[1e-400]"}, {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ParseDuckdbJsonNumbers, KeepsIntegerKinds) {
  auto parsed = parse_duckdb_json("[18446744073709551615, -9223372036854775808, 18446744073709551616, 1.5, -0]");
  ASSERT_FALSE(parsed.error);
  ASSERT_EQ(parsed.arrays.size(), 1u);
  const auto& a = parsed.arrays[0];
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0]->is_number_unsigned());
  EXPECT_EQ(a[0]->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[1]->is_number_integer() && !a[1]->is_number_unsigned());
  EXPECT_EQ(a[1]->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(exact_json_number_text(*a[2]), "18446744073709551616");  // one past the unsigned range
  EXPECT_TRUE(a[3]->is_number_float());
}

TEST(ParseDuckdbJsonNesting, LimitIs128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(parse_duckdb_json(ok).error);
  std::string deep = std::string(129, '[') + std::string(129, ']');
  auto parsed = parse_duckdb_json(deep);
  ASSERT_TRUE(parsed.error);
  EXPECT_NE(parsed.error->find("recursion limit"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Driver against the real program

class DuckdbDriverReal : public DriverTempFolder {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  }
  ScratchDir dir_;
  EngineContext ctx_ = new_run_handle(real_duckdb());
};

TEST_F(DuckdbDriverReal, QueryReturnsFirstStatementRows) {
  auto rows = duckdb_query_json_rows(ctx_, std::nullopt,
                                     "SELECT 1 AS a, 'x[' AS s UNION ALL SELECT 2, NULL ORDER BY a;\n"
                                     "SELECT 99 AS other;");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]->dump(), R"({"a":1,"s":"x["})");
  EXPECT_EQ((*rows)[1]->dump(), R"({"a":2,"s":null})");
}

TEST_F(DuckdbDriverReal, NonFiniteFloatsComeBackAsDoubles) {
  auto rows = duckdb_query_json_rows(
      ctx_, std::nullopt,
      "SELECT 'nan'::DOUBLE AS n, 'inf'::DOUBLE AS p, '-inf'::FLOAT AS m, [1.5, 'nan'::DOUBLE] AS l;");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  const Json& row = *(*rows)[0];
  EXPECT_TRUE(std::isnan(row.at("n").get<double>()));
  EXPECT_EQ(row.at("p").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(row.at("m").get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(row.at("l").at(1).get<double>()));
  // Written out again as JSON text, the row stays valid JSON.
  EXPECT_EQ(json_to_compact(row), R"({"n":null,"p":null,"m":null,"l":[1.5,null]})");
}

TEST_F(DuckdbDriverReal, StatementWithoutRowsGivesEmptyList) {
  auto rows = duckdb_query_json_rows(ctx_, std::nullopt, "CREATE TABLE t(a INT);");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_TRUE(rows->empty());
  auto text = run_duckdb_cli(ctx_, std::nullopt, "CREATE TABLE t(a INT);", false);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
}

TEST_F(DuckdbDriverReal, DatabaseFileKeepsWhatRunDuckdbSqlWrote) {
  auto db = dir_ / "run.duckdb";
  auto made = run_duckdb_sql(ctx_.duckdb_bin, db,
                             "CREATE TABLE t AS SELECT * FROM range(3) r(i); INSERT INTO t VALUES (10);");
  ASSERT_TRUE(made) << made.error().display();
  auto rows = duckdb_query_json_rows(ctx_, db.string(), "SELECT sum(i) AS total, count(*) AS n FROM t;");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]->dump(), R"({"total":13,"n":4})");
}

TEST_F(DuckdbDriverReal, FailingStatementPassesDuckdbErrorThrough) {
  auto out = run_duckdb_cli(ctx_, std::nullopt, "SELECT 1;\nSELECT * FROM no_such_table;\nSELECT 2;", true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Query);
  const std::string& m = out.error().message();
  EXPECT_NE(m.find("no_such_table"), std::string::npos) << m;
  EXPECT_EQ(std::string(trim_view(m)), m);  // trimmed
}

// The completion marker leaves the caller's output as it was (no array of its own in JSON mode,
// no line in text mode), also after a last statement left without its ";" or ending in a
// line comment.
TEST_F(DuckdbDriverReal, TheCompletionMarkerAddsNothingToTheOutput) {
  auto rows = duckdb_query_json_rows(ctx_, std::nullopt, "SELECT 42 AS x -- the answer");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]->dump(), R"({"x":42})");
  auto json = run_duckdb_cli(ctx_, std::nullopt, "SELECT 1 AS a; SELECT 2 AS b", true);
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(parse_duckdb_json(*json).arrays.size(), 2u) << *json;
  auto text = run_duckdb_cli(ctx_, std::nullopt, "SELECT 7 AS n", false);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "n\n7\n");
}

TEST_F(DuckdbDriverReal, RunDuckdbSqlReportsStatementFailure) {
  auto r = run_duckdb_sql(ctx_.duckdb_bin, dir_ / "x.duckdb", "SELECT * FROM no_such_table;");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(r.error().message().starts_with("duckdb statement failed: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("no_such_table"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Driver with stand-in programs

TEST_F(DuckdbDriverCommand, InMemoryArgumentsAndScriptOnStdin) {
  ScratchDir dir;
  EnvOverride unsigned_off("SORBEL_ALLOW_UNSIGNED_EXTENSIONS", std::nullopt);
  auto ctx = new_run_handle(recording_script(dir));
  const std::string sql = "CREATE SECRET s (TYPE s3, KEY_ID 'AKIA', SECRET 'hush');\nSELECT 1;\n";
  ASSERT_TRUE(run_duckdb_cli(ctx, std::nullopt, sql, false));
  EXPECT_EQ(lines_of(read_file(dir / "args")), (std::vector<std::string>{":memory:", "-no-init", "-bail"}));
  EXPECT_TRUE(script_is_sql_then_marker(read_file(dir / "stdin"), sql)) << read_file(dir / "stdin");

  ASSERT_TRUE(run_duckdb_cli(ctx, std::nullopt, sql, true));
  EXPECT_EQ(lines_of(read_file(dir / "args")),
            (std::vector<std::string>{":memory:", "-no-init", "-json", "-bail"}));
}

TEST_F(DuckdbDriverCommand, DatabaseArgumentsWithUnsigned) {
  ScratchDir dir;
  EnvOverride unsigned_on("SORBEL_ALLOW_UNSIGNED_EXTENSIONS", "  On ");
  auto ctx = new_run_handle(recording_script(dir));
  ASSERT_TRUE(run_duckdb_cli(ctx, std::string("/data/my run.duckdb"), "SELECT 1;", true));
  EXPECT_EQ(lines_of(read_file(dir / "args")),
            (std::vector<std::string>{"/data/my run.duckdb", "-storage-version", "v1.5.0", "-no-init", "-json",
                                      "-unsigned", "-bail"}));
}

TEST_F(DuckdbDriverCommand, RunDuckdbSqlKeepsSqlOffTheArgumentList) {
  ScratchDir dir;
  EnvOverride unsigned_off("SORBEL_ALLOW_UNSIGNED_EXTENSIONS", std::nullopt);
  auto bin = recording_script(dir);
  const std::string sql = "ATTACH 'postgres://u:secret@h/db' AS p;";
  ASSERT_TRUE(run_duckdb_sql(bin, dir / "r.duckdb", sql));
  auto args = lines_of(read_file(dir / "args"));
  EXPECT_EQ(args, (std::vector<std::string>{(dir / "r.duckdb").string(), "-storage-version", "v1.5.0", "-no-init",
                                            "-bail"}));
  EXPECT_TRUE(script_is_sql_then_marker(read_file(dir / "stdin"), sql)) << read_file(dir / "stdin");
}

struct UnsignedCase { const char* name; std::optional<std::string> value; bool allowed; };
class AllowUnsigned : public testing::TestWithParam<UnsignedCase> {};
TEST_P(AllowUnsigned, ReadsSwitch) {
  EnvOverride env("SORBEL_ALLOW_UNSIGNED_EXTENSIONS", GetParam().value);
  EXPECT_EQ(allow_unsigned_extensions(), GetParam().allowed);
}
INSTANTIATE_TEST_SUITE_P(Cases, AllowUnsigned,
                         testing::Values(UnsignedCase{"unset", std::nullopt, false},
                                         UnsignedCase{"one", "1", true},
                                         UnsignedCase{"true_caps", "TRUE", true},
                                         UnsignedCase{"yes", "yes", true},
                                         UnsignedCase{"on_padded", " On\t", true},
                                         UnsignedCase{"two", "2", false},
                                         UnsignedCase{"enabled", "enabled", false},
                                         UnsignedCase{"empty", "", false},
                                         UnsignedCase{"not_utf8", "\xff" "1", false}),
                         [](const auto& i) { return std::string(i.param.name); });

struct ExitCase {
  const char* name;
  std::string script;
  std::optional<std::string> output;  // success text
  std::optional<std::string> error;   // Query message; "{program}" stands for the stand-in's path
  bool writes_marker = true;          // the stand-in writes the completion marker first
};
class DuckdbDriverExit : public DriverTempFolder, public testing::WithParamInterface<ExitCase> {};
TEST_P(DuckdbDriverExit, MapsOutcome) {
  ScratchDir dir;
  const std::string script_file = (dir / "script").string();
  auto program = write_script(dir / "fake", "cat > '" + script_file + "'\n" +
                                                (GetParam().writes_marker ? stand_in_writes_markers(script_file) : "") +
                                                GetParam().script);
  auto ctx = new_run_handle(program);
  auto r = run_duckdb_cli(ctx, std::nullopt, "SELECT 1;", false);
  if (GetParam().output) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, *GetParam().output);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    std::string expected = *GetParam().error;
    if (auto at = expected.find("{program}"); at != std::string::npos) expected.replace(at, 9, program.string());
    EXPECT_EQ(r.error().message(), expected);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, DuckdbDriverExit,
    testing::Values(
        ExitCase{"success_keeps_output_untrimmed", "printf '  a\\n\\n'; echo warn >&2", "  a\n\n", {}},
        ExitCase{"invalid_utf8_replaced", "printf 'x\\377y'", "x\xEF\xBF\xBDy", {}},
        ExitCase{"stderr_trimmed", "echo out; printf '  Binder Error: boom \\n' >&2; exit 1", {},
                 "Binder Error: boom"},
        ExitCase{"blank_stderr_falls_back_to_stdout", "printf ' partial \\n'; printf ' \\n' >&2; exit 3", {},
                 "partial"},
        ExitCase{"nothing_printed", "exit 1", {}, "DuckDB CLI exited with an error"},
        // A crash is told apart from a failed statement: the signal is named, whatever was printed.
        ExitCase{"killed_by_signal", "kill -9 $$", {}, "the DuckDB program was killed by signal 9 (SIGKILL)"},
        ExitCase{"segfault_after_a_diagnostic", "echo out; echo ' half a line ' >&2; kill -SEGV $$", {},
                 "the DuckDB program was killed by signal 11 (SIGSEGV): half a line"},
        // An exit code of 0 proves nothing: a program that did not reach the end of the script
        // (or is no DuckDB at all) wrote no completion marker, whatever it printed.
        ExitCase{"exit_zero_without_marker", "echo '[{\"x\":1}]'", {},
                 "DuckDB exited without finishing its script: the completion marker was not written, so "
                 "nothing it was asked to do can count as done (is {program} the DuckDB program?)",
                 false},
        ExitCase{"exit_zero_doing_nothing", "exit 0", {},
                 "DuckDB exited without finishing its script: the completion marker was not written, so "
                 "nothing it was asked to do can count as done (is {program} the DuckDB program?)",
                 false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(DuckdbDriverMissing, ProgramMissingMessages) {
  ScratchDir dir;
  auto ctx = new_run_handle(dir / "nope" / "duckdb");
  auto r = run_duckdb_cli(ctx, std::nullopt, "SELECT 1;", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  EXPECT_EQ(r.error().message(), "DuckDB engine isn't installed (expected at " + (dir / "nope" / "duckdb").string() +
                                     "). Open Setup to install it.");

  auto s = run_duckdb_sql(dir / "nope" / "duckdb", dir / "db.duckdb", "SELECT 1;");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(s.error().message().starts_with("duckdb CLI: No such file or directory")) << s.error().message();
}

TEST_F(DuckdbDriverMissing, UnstartableProgramIsOther) {
  ScratchDir dir;
  write_file(dir / "not_executable", "plain text");
  auto ctx = new_run_handle(dir / "not_executable");
  auto r = run_duckdb_cli(ctx, std::nullopt, "SELECT 1;", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(r.error().message().starts_with("could not start duckdb: Permission denied")) << r.error().message();
}

// Every call the driver makes needs the marker: rows read back and statements run are not taken
// from a program that exited 0 without running the script.
TEST_F(DuckdbDriverSql, ExitZeroWithoutTheMarkerFailsEveryCall) {
  ScratchDir dir;
  auto silent = write_script(dir / "silent", "cat >/dev/null\necho '[{\"n\":4}]'");
  const std::string unfinished =
      "DuckDB exited without finishing its script: the completion marker was not written, so nothing it was "
      "asked to do can count as done (is " + silent.string() + " the DuckDB program?)";
  auto rows = duckdb_query_json_rows(new_run_handle(silent), (dir / "db.duckdb").string(), "SELECT 4 AS n;");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::Query);
  EXPECT_EQ(rows.error().message(), unfinished);
  auto sql = run_duckdb_sql(silent, dir / "db.duckdb", "CREATE TABLE t AS SELECT 1 AS n;");
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().kind(), ErrorKind::Query);
  EXPECT_EQ(sql.error().message(), "duckdb statement failed: " + unfinished);
}

TEST_F(DuckdbDriverSql, ASignalIsNamed) {
  ScratchDir dir;
  auto bin = write_script(dir / "fake", "cat >/dev/null; kill -SEGV $$");
  auto r = run_duckdb_sql(bin, dir / "db.duckdb", "SELECT 1;");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "duckdb statement failed: the DuckDB program was killed by signal 11 (SIGSEGV)");
}

TEST_F(DuckdbDriverSql, StatementFailureCarriesFirst500Characters) {
  ScratchDir dir;
  std::string e_acute = "\xC3\xA9";
  std::string long_err;
  for (int i = 0; i < 800; ++i) long_err += e_acute;
  write_file(dir / "err", long_err);
  auto bin = write_script(dir / "fake", "cat >/dev/null; cat '" + (dir / "err").string() + "' >&2; exit 1");
  auto r = run_duckdb_sql(bin, dir / "db.duckdb", "SELECT 1;");
  ASSERT_FALSE(r);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += e_acute;
  EXPECT_EQ(r.error().message(), "duckdb statement failed: " + expected);
}

struct RowsErrorCase { const char* name; std::string printed; std::string message_prefix; };
class DuckdbQueryRowsError : public DriverTempFolder, public testing::WithParamInterface<RowsErrorCase> {};
TEST_P(DuckdbQueryRowsError, ExplainsUnreadableOutput) {
  ScratchDir dir;
  auto ctx = new_run_handle(recording_script(dir, GetParam().printed));
  auto r = duckdb_query_json_rows(ctx, std::nullopt, "SELECT 1;");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(r.error().message().starts_with(GetParam().message_prefix)) << r.error().message();
}
INSTANTIATE_TEST_SUITE_P(
    Cases, DuckdbQueryRowsError,
    testing::Values(
        RowsErrorCase{"unclosed", "[{\"x\":1}", "the DuckDB output could not be read as JSON: EOF while parsing"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(DuckdbDriverCancel, KillsAndReapsChildAndItsChildren) {
  ScratchDir dir;
  auto bin = write_script(dir / "slow",
                          "echo $$ > '" + (dir / "pid").string() + "'\nsleep 30 &\necho $! > '" +
                              (dir / "sleep_pid").string() + "'\nwait");
  auto ctx = new_run_handle(bin);
  std::thread canceller([&] {
    wait_for_file(dir / "sleep_pid");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.cancel->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run_duckdb_cli(ctx, std::nullopt, "SELECT 1;", true);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r.error().display(), "cancelled");
  // Well short of the 30 s the grandchild would keep the output pipes open for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  pid_t pid = std::stoi(read_file(dir / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);
  pid_t sleep_pid = std::stoi(read_file(dir / "sleep_pid"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(sleep_pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A call with a time limit stops a DuckDB that never finishes, with its children, and says so.
TEST_F(DuckdbDriverCancel, TimeLimitStopsAProgramThatHangs) {
  ScratchDir dir;
  auto bin = write_script(dir / "hangs", "sleep 30 &\necho $! > '" + (dir / "sleep_pid").string() + "'\nwait");
  auto ctx = new_run_handle(bin);
  auto start = std::chrono::steady_clock::now();
  auto r = run_duckdb_cli_within(ctx, std::nullopt, "SELECT 1;", false, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "DuckDB did not finish within 300 ms and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(process_gone_soon(std::stoi(read_file(dir / "sleep_pid"))));
}

TEST_F(DuckdbDriverCancel, OneStatementCallStopsAtTheFlag) {
  // Spills, output cache copies and probes run through this call; a stop must not wait for them.
  ScratchDir dir;
  auto bin = testing_util::write_sleeping_stand_in(dir / "slow", dir / "pid");
  std::atomic<bool> cancel{false};
  auto start = std::chrono::steady_clock::now();
  Result<void> r;
  {
    testing_util::DelayedStop stop(cancel, dir / "pid");
    r = run_duckdb_sql(bin, dir / "db.duckdb", "SELECT 1;", &cancel);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(testing_util::process_reaped(testing_util::stand_in_pid(dir / "pid")));
}

TEST_F(DuckdbDriverCancel, SeenWhileScriptIsStillBeingWritten) {
  ScratchDir dir;
  // Never reads its standard input, so a large script fills the pipe.
  auto bin = write_script(dir / "deaf", "echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30");
  auto ctx = new_run_handle(bin);
  std::string sql(4 << 20, ' ');
  std::thread canceller([&] {
    wait_for_file(dir / "pid");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.cancel->store(true);
  });
  auto r = run_duckdb_cli(ctx, std::nullopt, sql, false);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  pid_t pid = std::stoi(read_file(dir / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(DuckdbDriverCancel, EarlyExitWithUnreadScriptIsNotFatal) {
  ScratchDir dir;
  // Exits at once without reading: the write of the rest of the script meets a closed pipe.
  auto ctx = new_run_handle(write_script(dir / "quitter", "echo 'Parser Error: early' >&2; exit 1"));
  std::string sql(1 << 20, 'x');
  auto r = run_duckdb_cli(ctx, std::nullopt, sql, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Parser Error: early");
}

TEST_F(DuckdbDriverCancel, ConcurrentCallsDoNotHoldEachOthersInput) {
  // A child that inherited another call's standard-input pipe would keep that call's DuckDB
  // waiting for the end of its script.
  ScratchDir dir;
  auto ctx = new_run_handle(write_script(dir / "echoer", stand_in_reads_script_into_sql() + "printf '%s' \"$sql\""));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string sql = "SELECT " + std::to_string(i) + ";";
      auto r = run_duckdb_cli(ctx, std::nullopt, sql, false);
      if (r && *r == sql) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// ---------------------------------------------------------------------------------------------
// Function-name list: computed once per process, so each case runs in a process of its own.

namespace {

// Each case exits the process itself, which skips destructors: the scratch folder lives in a
// scope of its own that closes before the exit, or it would stay behind.
bool function_list_reads_last_array_once_holds() {
  ScratchDir dir;
  auto ctx = new_run_handle(recording_script(
      dir, "[{\"function_name\":\"first\"}]\n[{\"function_name\":\"b\"},{\"x\":1},{\"function_name\":3},"
           "{\"function_name\":\"c\"}]\n"));
  const auto& names = list_duckdb_functions(ctx);
  bool right = names == std::vector<std::string>{"b", "c"} &&
               script_is_sql_then_marker(read_file(dir / "stdin"),
                                         "SELECT DISTINCT function_name FROM duckdb_functions() ORDER BY 1;");
  std::filesystem::remove(dir / "stdin");
  const auto& again = list_duckdb_functions(new_run_handle(dir / "missing"));
  return right && &again == &names && !std::filesystem::exists(dir / "stdin");
}

[[noreturn]] void function_list_reads_last_array_once() {
  std::exit(function_list_reads_last_array_once_holds() ? 0 : 1);
}

bool function_list_first_failure_stays_empty_holds() {
  ScratchDir dir;
  bool empty_first = list_duckdb_functions(new_run_handle(dir / "missing")).empty();
  bool empty_later = list_duckdb_functions(new_run_handle(real_duckdb())).empty();
  return empty_first && empty_later;
}

[[noreturn]] void function_list_first_failure_stays_empty() {
  std::exit(function_list_first_failure_stays_empty_holds() ? 0 : 1);
}

[[noreturn]] void function_list_from_real_program() {
  const auto& names = list_duckdb_functions(new_run_handle(real_duckdb()));
  bool has_sum = std::find(names.begin(), names.end(), "sum") != names.end();
  std::exit(names.size() > 100 && has_sum ? 0 : 1);
}

}  // namespace

class DuckdbFunctionList : public DriverTempFolder {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DuckdbFunctionList, ReadsLastArrayOnce) {
  EXPECT_EXIT(function_list_reads_last_array_once(), testing::ExitedWithCode(0), "");
}

TEST_F(DuckdbFunctionList, FirstFailureStaysEmpty) {
  EXPECT_EXIT(function_list_first_failure_stays_empty(), testing::ExitedWithCode(0), "");
}

TEST_F(DuckdbFunctionList, RealProgramListsFunctions) {
  if (!std::filesystem::exists(real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EXPECT_EXIT(function_list_from_real_program(), testing::ExitedWithCode(0), "");
}
