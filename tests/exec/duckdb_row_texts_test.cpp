// Rows read as texts must be exactly the rows of the JSON-value reader written compactly, with
// the same errors, however DuckDB's output is cut into pieces, and whether our DuckDB program
// printed them as JSON or as row texts.

#include "engine/exec/duckdb/row_texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/row_text_frame.h"
#include "engine/exec/duckdb/driver.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

// What the texts must be: the general reader's rows through the JSON writer, and the message
// text of the column by its rule, written out here on its own.
struct RowTextsExpected {
  std::vector<std::string> rows;
  std::vector<std::optional<std::string>> column;
  std::optional<std::string> error;
};

RowTextsExpected row_texts_expected(std::string_view output, std::string_view column) {
  RowTextsExpected e;
  DuckdbJsonArrays parsed = parse_duckdb_json(output);
  if (parsed.error) {
    e.error = duckdb_json_error(*parsed.error).message();
    return e;
  }
  if (parsed.arrays.empty()) return e;
  if (auto refused = refuse_non_finite_rows(parsed.arrays.front()); !refused) {
    e.error = refused.error().message();
    return e;
  }
  for (const JsonValue& row : parsed.arrays.front()) {
    e.rows.push_back(json_to_compact(*row));
    std::optional<std::string> text;
    if (!column.empty() && row->is_object()) {
      auto it = row->find(column);
      if (it != row->end() && !it->is_null()) text = it->is_string() ? it->get<std::string>() : json_to_compact(*it);
    }
    e.column.push_back(text);
  }
  return e;
}

void expect_row_texts(const Result<DuckdbRowTexts>& got, const RowTextsExpected& want, std::string_view column,
                      const std::string& what) {
  if (want.error) {
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().kind(), ErrorKind::Query) << what;
    EXPECT_EQ(got.error().message(), *want.error) << what;
    return;
  }
  ASSERT_TRUE(got) << what << ": " << got.error().message();
  ASSERT_EQ(got->size(), want.rows.size()) << what;
  for (std::size_t i = 0; i < want.rows.size(); ++i) {
    EXPECT_EQ(got->row(i), want.rows[i]) << what << " row " << i;
    std::optional<std::string> text;
    if (auto c = got->column(i)) text = std::string(*c);
    EXPECT_EQ(text, column.empty() ? std::nullopt : want.column[i]) << what << " row " << i;
  }
}

struct RowTextCase {
  const char* name;
  std::string output;
  const char* column;
};

class DuckdbRowTexts : public testing::TestWithParam<RowTextCase> {};

// Each output is read whole, byte by byte, and in pieces of 7 bytes: every cut must give the
// same rows (or error) as the general reader.
TEST_P(DuckdbRowTexts, MatchTheJsonValueReader) {
  const RowTextCase& c = GetParam();
  const RowTextsExpected want = row_texts_expected(c.output, c.column);
  expect_row_texts(read_duckdb_row_texts(c.output, c.column), want, c.column, "whole");
  for (std::size_t step : {std::size_t{1}, std::size_t{7}}) {
    DuckdbRowTextReader reader(c.column);
    for (std::size_t at = 0; at < c.output.size(); at += step) reader.feed(std::string_view(c.output).substr(at, step));
    expect_row_texts(reader.finish(c.output), want, c.column, "pieces of " + std::to_string(step));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DuckdbRowTexts,
    testing::Values(
        RowTextCase{"empty", "", ""}, RowTextCase{"blank", " \n", ""}, RowTextCase{"no_rows", "[]\n", ""},
        RowTextCase{"rows_as_duckdb_prints_them",
                    "[{\"id\":1,\"name\":\"a\",\"k\":\"x\"},\n{\"id\":2,\"name\":\"b\",\"k\":null},\n"
                    "{\"id\":3,\"name\":\"c\",\"k\":7}\n]\n",
                    "k"},
        // Escapes written by the writer's rules: \/ and \u escapes decoded, control characters
        // as \u00xx, non-ASCII and surrogate pairs as UTF-8.
        RowTextCase{"strings",
                    R"([{"s":"a\/b\"c\\d\u0001\u00e9\ud83d\ude00 é","t":"\b\f\n\r\t"}])" "\n", "s"},
        // Integers keep their kind, other numbers become doubles in their shortest form where a
        // double holds them and keep their text where none does, -0 is -0.0.
        RowTextCase{"numbers",
                    "[{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"big\":18446744073709551616,"
                    "\"a\":999999999999999999,\"b\":-999999999999999999,\"c\":9223372036854775807,\"zero\":0,\"neg\":-5,"
                    "\"d\":1.50,\"e\":1E2,\"z\":-0,\"tiny\":1e-400,"
                    "\"dec\":12345678901234567.89,\"huge\":-170141183460469231731687303715884105728,"
                    "\"whole\":123456789012345683968.0,\"huge_out\":1e400}]",
                    "d"},
        // A non-finite token anywhere in a row refuses it, naming the column and the row.
        RowTextCase{"nan", "[{\"a\":1,\"n\":2},{\"a\":2,\"n\":NaN}]", "n"},
        RowTextCase{"nested_infinity", "[{\"a\":1,\"l\":[1.5,-Infinity]}]", ""},
        RowTextCase{"exact_number_as_message", "[{\"k\":12345678901234567.89},{\"k\":12345678901234567.88}]", "k"},
        RowTextCase{"nested_values_and_keys",
                    R"([{"o":{"a":[1,{"b":null}],"c":{}},"l":[],"k":{"x":[true,false]}}])", "k"},
        RowTextCase{"rows_that_are_not_objects", "[1,\"two\",[3],null]\n", "k"},
        RowTextCase{"column_name_escaped", R"([{"a\"b":"v","a":"w"}])", "a\"b"},
        RowTextCase{"row_spread_over_lines", "[{\"a\":\n1,\n\"b\":\"x\"}\n,\n{\"a\":2,\"b\":\"y\"}]", "b"},
        RowTextCase{"rows_change_their_keys", "[{\"a\":1,\"b\":2},\n{\"b\":1,\"a\":2},\n{\"a\":3}]", "a"},
        // The cases the general reader settles: a key given twice keeps the later value at the
        // first place; more than one result gives the first; other values around are skipped.
        RowTextCase{"key_given_twice", "[{\"a\":1,\"b\":2,\"a\":3}]\n", "a"},
        RowTextCase{"key_given_twice_in_a_nested_object", "[{\"o\":{\"x\":1,\"x\":2}}]", ""},
        RowTextCase{"two_results", "[{\"a\":1}]\n[{\"b\":2}]\n", ""},
        RowTextCase{"value_before_the_array", "42 [1]", ""},
        // Errors, with the general reader's text.
        RowTextCase{"unclosed_array", "[{\"a\":1},\n{\"a\":2}", ""},
        RowTextCase{"trailing_comma", "[{\"a\":1},\n]", ""},
        RowTextCase{"bad_token", "[{\"a\":Infin}]", ""},
        RowTextCase{"control_character_in_string", "[{\"a\":\"x\ty\"}]", ""},
        RowTextCase{"invalid_utf8", "[{\"a\":\"\xC3\x28\"}]", ""},
        RowTextCase{"lone_surrogate", R"([{"a":"\udc00"}])", ""},
        RowTextCase{"bad_second_result", "[{\"a\":1}]\n[{\"b\":", ""},
        RowTextCase{"too_deep", "[" + std::string(128, '[') + std::string(128, ']') + "]", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// Through the real program, with enough rows that the output arrives in many pieces while
// DuckDB prints (and that the program prints its chunks on several threads), and values that
// need rewriting.
TEST(DuckdbRowTextsProgram, SameRowsAsTheJsonValueReader) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  const std::string sql =
      "SELECT i AS id, 'n\"' || i || ' é' AS name, i * 0.25 AS amount, [i, i + 1] AS pair, "
      "{'k': 'v' || i} AS obj, CASE WHEN i % 3 = 0 THEN NULL ELSE 'key' || i END AS k, "
      "CASE WHEN i % 5 = 0 THEN NULL ELSE i / 7 END AS ratio FROM range(20000) t(i) ORDER BY i";
  auto output = run_duckdb_cli(ctx, std::nullopt, sql, true);
  ASSERT_TRUE(output) << output.error().message();
  const RowTextsExpected want = row_texts_expected(*output, "k");
  ASSERT_EQ(want.rows.size(), 20000u);
  expect_row_texts(duckdb_query_row_texts(ctx, std::nullopt, sql, "k"), want, "k", "program");

  auto failed = duckdb_query_row_texts(ctx, std::nullopt, "SELECT * FROM no_such_table", "");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("no_such_table"), std::string::npos);
}

// Every number type keeps DuckDB's digits in the row texts our program prints, as the general
// reader keeps them: a number a double holds is that double, any other keeps its text, nested
// ones too, and a message text is the number's own text.
TEST(DuckdbRowTextsProgram, NumbersKeepEveryDigitDuckdbPrints) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  const std::string sql =
      "SELECT 12345678901234567.89::DECIMAL(38,2) AS d2, 1234567890123456.7890123456::DECIMAL(38,10) AS d10, "
      "0.1::DECIMAL(38,10) AS tenth, 9007199254740.993::DECIMAL(16,3) AS d16, 1.50::DECIMAL(4,2) AS small, "
      "170141183460469231731687303715884105727::HUGEINT AS hmax, "
      "(-170141183460469231731687303715884105727)::HUGEINT - 1 AS hmin, "
      "340282366920938463463374607431768211455::UHUGEINT AS uhmax, 18446744073709551615::UBIGINT AS ubmax, "
      "9007199254740993::BIGINT AS b53, 0.30000000000000004::DOUBLE AS d17, 1.2345678901234568e20::DOUBLE AS dbig, "
      "0.1::FLOAT AS f, [12345678901234567.89::DECIMAL(38,2), 1.25] AS l, "
      "{'h': 170141183460469231731687303715884105727::HUGEINT} AS s";
  auto output = run_duckdb_cli(ctx, std::nullopt, sql, true);
  ASSERT_TRUE(output) << output.error().message();
  const RowTextsExpected want = row_texts_expected(*output, "d2");
  auto got = duckdb_query_row_texts(ctx, std::nullopt, sql, "d2");
  expect_row_texts(got, want, "d2", "program");
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(got->row(0),
            R"({"d2":12345678901234567.89,"d10":1234567890123456.7890123456,"tenth":0.1,"d16":9007199254740.993,)"
            R"("small":1.5,"hmax":170141183460469231731687303715884105727,)"
            R"("hmin":-170141183460469231731687303715884105728,"uhmax":340282366920938463463374607431768211455,)"
            R"("ubmax":18446744073709551615,"b53":9007199254740993,"d17":0.30000000000000004,)"
            R"("dbig":1.2345678901234568e20,"f":0.1,"l":[12345678901234567.89,1.25],)"
            R"("s":{"h":170141183460469231731687303715884105727}})");
  EXPECT_EQ(got->column(0).value_or(""), "12345678901234567.89");
}

// A row holding NaN or an infinity is refused, naming its column and its row, whether the
// program prints row texts (streamed, the rows before it handed on) or JSON (a map column).
TEST(DuckdbRowTextsProgram, ANonFiniteNumberRefusesItsRowNamingTheColumn) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  const std::string rows =
      "SELECT i AS id, CASE WHEN i = 2 THEN 'nan'::DOUBLE ELSE i END AS ratio, "
      "[CASE WHEN i = 2 THEN '-inf'::FLOAT END] AS fl FROM range(5) t(i) ORDER BY i";
  for (const std::string& sql : {rows, "SELECT *, MAP {'a': 1} AS m FROM (" + rows + ")"}) {
    SCOPED_TRACE(sql);
    std::uint64_t handed = 0;
    auto streamed = duckdb_stream_row_texts(ctx, std::nullopt, sql, "id", 1, [&](const ::sorbel::DuckdbRowTexts& b) {
      handed += b.size();
      return Result<void>{};
    });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind(), ErrorKind::Query);
    EXPECT_NE(streamed.error().message().find("non-finite number"), std::string::npos);
    EXPECT_NE(streamed.error().message().find("(column ratio, row 3)"), std::string::npos) << streamed.error().message();
    EXPECT_LE(handed, 2u);
  }
}

// The same rows in order, cut into batches of exactly the batch size (the last shorter), each
// with its own message texts; the first error of a batch ends the handing on and is the result.
TEST(DuckdbRowTextsProgram, StreamedBatchesHoldTheSameRows) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  const std::string sql =
      "SELECT i AS id, repeat('x', i % 50) AS pad, CASE WHEN i % 3 = 0 THEN NULL ELSE 'key' || i END AS k "
      "FROM range(25000) t(i) ORDER BY i";
  auto output = run_duckdb_cli(ctx, std::nullopt, sql, true);
  ASSERT_TRUE(output) << output.error().message();
  const RowTextsExpected want = row_texts_expected(*output, "k");
  std::vector<std::size_t> sizes;
  ::sorbel::DuckdbRowTexts all;
  auto streamed = duckdb_stream_row_texts(ctx, std::nullopt, sql, "k", 10000, [&](const ::sorbel::DuckdbRowTexts& rows) {
    sizes.push_back(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      all.text += rows.row(i);
      all.row_ends.push_back(all.text.size());
      auto c = rows.column(i);
      if (c) all.column_text += *c;
      all.column_present.push_back(c ? 1 : 0);
      all.column_ends.push_back(all.column_text.size());
    }
    return Result<void>{};
  });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(*streamed, 25000u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10000, 10000, 5000}));
  expect_row_texts(all, want, "k", "streamed");

  std::size_t calls = 0;
  auto stopped = duckdb_stream_row_texts(ctx, std::nullopt, sql, "", 10000, [&](const ::sorbel::DuckdbRowTexts&) {
    return ++calls == 2 ? Result<void>(std::unexpected(EngineError::query("the peer went away"))) : Result<void>{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the peer went away");
  EXPECT_EQ(calls, 2u);
}

// A result our program prints as JSON (a map column) is read at the end and handed on in
// batches too; reading it while it came must not wait for rows that only the end gives.
TEST(DuckdbRowTextsProgram, JsonResultsStreamInBatchesAtTheEnd) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  const std::string sql = "SELECT i AS k, MAP {'a': i} AS m FROM range(2500) t(i) ORDER BY i";
  std::vector<std::size_t> sizes;
  std::string last;
  auto streamed = duckdb_stream_row_texts(ctx, std::nullopt, sql, "k", 1000, [&](const ::sorbel::DuckdbRowTexts& rows) {
    sizes.push_back(rows.size());
    last = std::string(rows.row(rows.size() - 1));
    return Result<void>{};
  });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(*streamed, 2500u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(last, R"({"k":2499,"m":{"a":2499}})");
}

// A program parked for a stream loads ahead of its call but opens the database only once its
// script came: meanwhile another DuckDB may still write the database. The call takes it over
// and reads what that one wrote.
TEST(DuckdbRowTextsProgram, AParkedProgramOpensTheDatabaseWhenItsCallComes) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  testing_support::ScratchDir dir;
  const std::string database = (dir / "run.duckdb").string();
  ASSERT_TRUE(run_duckdb_cli(ctx, database, "CREATE TABLE t AS SELECT 1 AS k;", false));
  std::optional<ParkedChild> parked = park_duckdb_row_stream(ctx, database);
  ASSERT_TRUE(parked.has_value());
  // One program waits for the database's next row stream.
  EXPECT_FALSE(park_duckdb_row_stream(ctx, database).has_value());
  // Long enough for the parked program to have opened the database, had it opened it at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto written = run_duckdb_cli(ctx, database, "INSERT INTO t VALUES (2);", false);
  ASSERT_TRUE(written) << written.error().message();
  std::vector<std::string> rows, messages;
  auto streamed = duckdb_stream_row_texts(ctx, database, "SELECT k FROM t ORDER BY k", "k", 10,
                                          [&](const ::sorbel::DuckdbRowTexts& batch) {
                                            for (std::size_t i = 0; i < batch.size(); ++i) {
                                              rows.emplace_back(batch.row(i));
                                              messages.emplace_back(batch.column(i).value_or("-"));
                                            }
                                            return Result<void>{};
                                          });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_TRUE(parked->taken());
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"k":1})", R"({"k":2})"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"1", "2"}));
}

// The DuckDB a run starts ahead on its database, for a script it may never get, serves the
// run's first row stream instead; while the database has no file, the stream makes none.
TEST(DuckdbRowTextsProgram, TheRunsDuckdbStartedAheadServesARowStream) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  testing_support::ScratchDir dir;
  const std::string database = (dir / "run.duckdb").string();
  auto parked = park_script_duckdb(ctx, database);
  ASSERT_TRUE(parked) << parked.error().message();
  EXPECT_FALSE(park_duckdb_row_stream(ctx, database).has_value());
  std::vector<std::string> rows;
  auto streamed = duckdb_stream_row_texts(ctx, database, "SELECT range AS k FROM range(3)", "", 10,
                                          [&](const ::sorbel::DuckdbRowTexts& batch) {
                                            for (std::size_t i = 0; i < batch.size(); ++i) rows.emplace_back(batch.row(i));
                                            return Result<void>{};
                                          });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_TRUE(parked->taken());
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"k":0})", R"({"k":1})", R"({"k":2})"}));
  EXPECT_FALSE(std::filesystem::exists(database));
  EXPECT_FALSE(std::filesystem::exists(database + ".wal"));
}

// Our program prints row texts for every column type it can, and each must be the text the
// general path makes of the JSON it prints otherwise: numbers as the JSON reads (DECIMAL and
// FLOAT as doubles, big integers beyond 64 bits as doubles), non-finite values as null, strings
// written again, and the message text of the column k. What it cannot print that way comes as
// JSON and is read the general way, with the same rows.
struct ProgramRowTextCase {
  const char* name;
  const char* sql;
  bool as_row_texts;
  const char* column = "k";
};

class DuckdbProgramRowTexts : public testing::TestWithParam<ProgramRowTextCase> {};

TEST_P(DuckdbProgramRowTexts, SameRowsAsTheJsonOutput) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  const ProgramRowTextCase& c = GetParam();
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  auto json = run_duckdb_cli(ctx, std::nullopt, c.sql, true);
  ASSERT_TRUE(json) << json.error().message();
  ASSERT_FALSE(json->starts_with(kRowTextsBegin));
  const RowTextsExpected want = row_texts_expected(*json, c.column);

  // The stream the engine's sinks read, as they call it: the program is asked for row texts for
  // this call only.
  std::string printed;
  auto output = run_duckdb_row_stream(ctx, std::nullopt, c.sql, c.column,
                                      [&](std::string_view piece) { printed.append(piece); }, nullptr);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(printed.starts_with(kRowTextsBegin), c.as_row_texts) << printed;
  expect_row_texts(duckdb_query_row_texts(ctx, std::nullopt, c.sql, c.column), want, c.column, "program");
  for (std::size_t step : {std::size_t{1}, std::size_t{7}}) {
    DuckdbRowTextReader reader(c.column);
    for (std::size_t at = 0; at < printed.size(); at += step) reader.feed(std::string_view(printed).substr(at, step));
    expect_row_texts(reader.finish(), want, c.column, "pieces of " + std::to_string(step));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, DuckdbProgramRowTexts,
    testing::Values(
        ProgramRowTextCase{"integers",
                           "SELECT (-128)::TINYINT AS a, (-32768)::SMALLINT AS b, (-2147483648)::INTEGER AS c, "
                           "(-9223372036854775808)::BIGINT AS k, 0::UTINYINT AS e, 0::USMALLINT AS f, 0::UINTEGER AS g, "
                           "0::UBIGINT AS h UNION ALL SELECT 127::TINYINT, 32767::SMALLINT, 2147483647::INTEGER, "
                           "9223372036854775807::BIGINT, 255::UTINYINT, 65535::USMALLINT, 4294967295::UINTEGER, "
                           "18446744073709551615::UBIGINT",
                           true},
        ProgramRowTextCase{"integers_beyond_64_bits",
                           "SELECT * FROM (VALUES (0::HUGEINT, 0::UHUGEINT), (-1, 18446744073709551615), "
                           "(-9223372036854775809, 18446744073709551616), "
                           "(170141183460469231731687303715884105727, 340282366920938463463374607431768211455), "
                           "(-170141183460469231731687303715884105728, 1)) t(k, u)",
                           true},
        ProgramRowTextCase{"decimals",
                           "SELECT * FROM (VALUES (0.0::DECIMAL(4,1), 0.10::DECIMAL(9,2), 9999999999::DECIMAL(10,0), "
                           "0::DECIMAL(38,10), 0.0000000000000000000000000000000000001::DECIMAL(38,37), "
                           "90071992547409.92::DECIMAL(18,2)), "
                           "(-999.9, 100.00, -9999999999, 1234567890123456789012345678.0123456789, "
                           "-0.1234567890123456789012345678901234567, 90071992547409.93), "
                           "(12.5, -9007199254740.99, 0, -0.0000000001, 0.5, -123456789012345.67)) "
                           "t(k, b, c, d, e, f)",
                           true},
        ProgramRowTextCase{"decimals_of_38_digits",
                           "SELECT 99999999999999999999999999999999999999::DECIMAL(38,0) AS k, "
                           "-9999999999999999999999999999.9999999999::DECIMAL(38,10) AS d",
                           true},
        ProgramRowTextCase{"doubles",
                           "SELECT k, -k AS neg FROM (VALUES (0.1::DOUBLE), (1e15), (1e16), (123456789012345680000.0), "
                           "(1e-4), (1e-5), (1.5e-7), (5e-324), (2.2250738585072014e-308), (1.7976931348623157e308), "
                           "(-0.0), (100.0), ('nan'::DOUBLE), ('inf'::DOUBLE), ('-inf'::DOUBLE)) t(k)",
                           true},
        ProgramRowTextCase{"floats",
                           "SELECT x::FLOAT AS k, [x::FLOAT] AS l FROM (VALUES (0.1), (3.4028235e38), (1e-45), "
                           "(16777217), (-0.0), (0.3333333), ('nan'::DOUBLE), ('-inf'::DOUBLE)) t(x)",
                           true},
        ProgramRowTextCase{"strings_and_booleans",
                           "SELECT * FROM (VALUES ('', true), ('a\"b\\c/d', false), (chr(1) || chr(31) || chr(127), NULL), "
                           "('é 😀 ' || chr(10) || 'x', true)) t(k, flag)",
                           true},
        ProgramRowTextCase{"enums_and_nulls",
                           "CREATE TYPE mood AS ENUM ('a', 'b\"'); SELECT 'a'::mood AS k, NULL AS nothing, "
                           "NULL::INTEGER AS typed UNION ALL SELECT 'b\"', NULL, 3 UNION ALL SELECT NULL, NULL, NULL",
                           true},
        ProgramRowTextCase{"nested_values",
                           "SELECT [1, NULL, 3] AS l, [[{'x': 1.5::DECIMAL(3,1)}], []] AS ll, [1, 2, 3]::INTEGER[3] AS arr, "
                           "{'a': 'nan'::DOUBLE, 'b': {'c': [0.25::FLOAT]}, 'd': NULL} AS k, "
                           "union_value(num := 2)::UNION(num INTEGER, str VARCHAR) AS u "
                           "UNION ALL SELECT [], [NULL], NULL, {'a': 1, 'b': {'c': NULL}, 'd': 'x'}, "
                           "union_value(str := 'y')::UNION(num INTEGER, str VARCHAR)",
                           true},
        ProgramRowTextCase{"union_as_message",
                           "SELECT * FROM (VALUES (union_value(str := 'a b')::UNION(num DOUBLE, str VARCHAR)), "
                           "(union_value(num := 0.5)), (NULL)) t(k)",
                           true},
        ProgramRowTextCase{"types_printed_as_text",
                           "SELECT DATE '2024-02-29' AS k, TIMESTAMP '2024-01-01 10:00:00.5' AS ts, TIME '23:59:59' AS t, "
                           "INTERVAL 1 DAY AS iv, '00000000-0000-0000-0000-000000000001'::UUID AS id, '\\xC3'::BLOB AS b",
                           true},
        ProgramRowTextCase{"names_that_need_escapes", "SELECT 1 AS \"a\"\"b\", 'v' AS \"é\\\"", true, "a\"b"},
        ProgramRowTextCase{"no_such_message_column", "SELECT 1 AS a, 2 AS b", true},
        ProgramRowTextCase{"no_message_column", "SELECT 1 AS k, 'x' AS b", true, ""},
        // Texts and integers alone, written the short way row by row where nothing needs escaping:
        // texts of every size around the inlined and word lengths, the integers' limits, nulls, and
        // rows that need the general way (an escape, UTF-8, a row longer than the short way takes).
        ProgramRowTextCase{"texts_and_integers_without_a_message_column",
                           "SELECT * FROM (VALUES ('', 0::INTEGER, (-9223372036854775808)::BIGINT), "
                           "('abc', -2147483648, 9223372036854775807), ('exactly8', 2147483647, NULL), "
                           "('twelve chars', NULL, 1), ('thirteen char', 7, 2), "
                           "('a text of more than sixteen bytes', 1, 1), (repeat('x', 3000), 1, 1), "
                           "('needs \"escape\"', 1, 1), ('tab' || chr(9), 1, 1), ('é', 1, 1), "
                           "(NULL, NULL, NULL)) t(s, i, b)",
                           true, ""},
        ProgramRowTextCase{"no_rows", "SELECT 1 AS k WHERE false", true},
        // Printed as JSON: text DuckDB's to_json made, maps, and a name given twice.
        ProgramRowTextCase{"text_type_inside_a_struct", "SELECT {'d': DATE '2024-01-01', 'n': 1.50} AS k", false},
        ProgramRowTextCase{"map", "SELECT MAP {'a': 1.5, 'b': NULL} AS k, 1 AS n", false},
        ProgramRowTextCase{"name_given_twice", "SELECT 1 AS k, 2.50 AS k", false}),
    [](const auto& i) { return std::string(i.param.name); });

// Row texts that do not make one whole result are an error, never rows.
TEST(DuckdbRowTextFrames, BrokenFramesAreErrors) {
  struct Broken {
    std::string output;
    const char* column;
  };
  for (const Broken& b : {Broken{"\x1e{\"a\":1}\n", ""}, Broken{"\x1e{\"a\":1}", ""},
                          Broken{"\x1e\x01x:{\"a\":1}\n\x1f\n", "a"}, Broken{"\x1e\x01" "5:ab{\"a\":1}\n\x1f\n", "a"},
                          Broken{"\x1e\x01" "1:a{\"a\":1}\n\x1f\n", ""}, Broken{"\x1e[1]\n\x1f\n", ""},
                          Broken{"\x1e\x1f\n[]", ""}}) {
    auto got = read_duckdb_row_texts(b.output, b.column);
    ASSERT_FALSE(got) << testing::PrintToString(b.output);
    EXPECT_EQ(got.error().kind(), ErrorKind::Query);
    EXPECT_TRUE(got.error().message().starts_with("the DuckDB output could not be read as row texts: "))
        << got.error().message();
  }
  auto fine = read_duckdb_row_texts(" \n\x1e\x01" "0:{\"a\":\"\"}\n{\"a\":1}\n\x1f\n \n", "a");
  ASSERT_TRUE(fine) << fine.error().message();
  ASSERT_EQ(fine->size(), 2u);
  EXPECT_EQ(fine->column(0), std::optional<std::string_view>(""));
  EXPECT_EQ(fine->column(1), std::nullopt);
  EXPECT_EQ(fine->row(1), "{\"a\":1}");
}

}  // namespace
}  // namespace sorbel
