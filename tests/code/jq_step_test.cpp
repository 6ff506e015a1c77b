// jq: what a filter gives for one input by a table (the added builtins, the refused ones,
// errors, halts, big integers), then the step over a real run database.

#include "engine/code/jq/step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/exec/duckdb/stage_probes.h"
#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

struct JqCase {
  const char* name;
  std::string filter;
  std::string input;   // JSON text
  std::string result;  // compact JSON of the result, or the error text after "error: "
};

class JqFilterCases : public testing::TestWithParam<JqCase> {};

TEST_P(JqFilterCases, Gives) {
  const JqCase& c = GetParam();
  auto filter = JqFilter::compile(c.filter);
  ASSERT_TRUE(filter) << filter.error().display();
  auto got = filter->run(Json::parse(c.input));
  if (c.result.starts_with("error: ")) {
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error(), c.result.substr(7));
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JqFilterCases,
    testing::Values(
        JqCase{"member", ".a", R"({"a":1})", "1"},
        JqCase{"several_outputs_are_an_array", ".items[]", R"({"items":[1,2,3]})", "[1,2,3]"},
        JqCase{"one_output_is_itself", ".items[]", R"({"items":[7]})", "7"},
        JqCase{"no_output_is_null", ".items[]", R"({"items":[]})", "null"},
        JqCase{"empty", "empty", "1", "null"},
        JqCase{"error_raises_its_input", "error", R"("bad row")", "error: bad row"},
        JqCase{"error_of_an_object", "error({\"a\":1})", "null", R"(error: {"a":1} (not a string))"},
        JqCase{"error_of_null_is_an_error", "1, error(null)", "null", "error: null (null) not a string"},
        JqCase{"halt_is_a_row_error", "halt", "1", "error: the filter called halt"},
        JqCase{"halt_error_is_a_row_error", "\"bye\" | halt_error", "1",
               "error: the filter called halt_error with exit code 5: bye"},
        JqCase{"halt_error_with_code", "halt_error(3)", R"({"a":1})",
               R"(error: the filter called halt_error with exit code 3: {"a":1})"},
        JqCase{"pick", "[pick(.a), pick(.b.c)]", R"({"a":1,"b":{"c":2,"d":3}})", R"([{"a":1},{"b":{"c":2}}])"},
        JqCase{"trims", "[trim, ltrim, rtrim]", R"(" \t a b \n")", R"(["a b","a b \n"," \t a b"])"},
        JqCase{"trim_of_a_number", "trim", "1", "error: trim input must be a string"},
        JqCase{"toboolean", "[.[] | toboolean]", R"([true,"true","false",false])", "[true,true,false,false]"},
        JqCase{"toboolean_refuses", "toboolean", R"("yes")", R"(error: "yes" cannot be parsed as a boolean)"},
        JqCase{"abs", "[.[] | abs]", "[-5,3,-0.5]", "[5,3,0.5]"},
        JqCase{"urid", "@urid", R"("a%20b%C3%A9")", R"("a bé")"},
        JqCase{"uri_round_trip", "@uri | @urid", R"("ä b/ç?=&😀")", R"("ä b/ç?=&😀")"},
        JqCase{"urid_of_a_broken_sequence", "@urid", R"("%FF")", R"(error: "%FF" is not a valid uri encoding)"},
        JqCase{"urid_in_interpolation", R"j(@urid "v=\(.)")j", R"("%41")", R"("v=A")"},
        JqCase{"htmld", "@htmld", R"("&lt;a&gt; &amp;amp; &#39; &#x41; &quot; &bogus;")", R"("<a> &amp; ' A \" &bogus;")"},
        JqCase{"html_round_trip", "@html | @htmld", R"("<x & 'y' \"z\">")", R"("<x & 'y' \"z\">")"},
        JqCase{"other_formats_remain", "[@base64, @sh, @json]", R"("a b")", R"(["YSBi","'a b'","\"a b\""])"},
        JqCase{"a_key_named_input_is_fine", "{input: 1} | .input", "null", "1"},
        JqCase{"stderr_passes_through", "stderr", "2", "2"},
        JqCase{"integer_at_two_to_the_53_passes", ".", "9007199254740992", "9007199254740992"},
        JqCase{"integer_jq_keeps_passes", ".", "9007199254740994", "9007199254740994"},
        JqCase{"integer_jq_would_change", ".a", R"({"a":[12345678901234567891]})",
               "error: the integer 12345678901234567891 is beyond 2^53 and jq, which holds numbers as doubles, "
               "would change it"},
        JqCase{"negative_integer_jq_would_change", ".", "-9007199254740993",
               "error: the integer -9007199254740993 is beyond 2^53 and jq, which holds numbers as doubles, "
               "would change it"}),
    [](const auto& i) { return std::string(i.param.name); });

struct RefusedCase {
  const char* name;
  std::string filter;
  std::string message;
};

class JqRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(JqRefused, FailsToLoad) {
  auto filter = JqFilter::compile(GetParam().filter);
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().kind(), ErrorKind::Config);
  EXPECT_EQ(filter.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JqRefused,
    testing::Values(
        RefusedCase{"input", "input", "xf.jq: could not compile filter `input`: 1"},
        RefusedCase{"inputs", "[inputs]", "xf.jq: could not compile filter `[inputs]`: 1"},
        RefusedCase{"env_variable", "$ENV.HOME", "xf.jq: could not compile filter `$ENV.HOME`: 1"},
        RefusedCase{"env_variable_inside_interpolation", R"j("\($ENV)")j",
                    R"j(xf.jq: could not compile filter `"\($ENV)"`: 1)j"},
        RefusedCase{"csv", "@csv", "xf.jq: could not compile filter `@csv`: 1"},
        RefusedCase{"tsv", ".[] | @tsv", "xf.jq: could not compile filter `.[] | @tsv`: 1"},
        RefusedCase{"undefined_function", "nosuch(1)", "xf.jq: could not compile filter `nosuch(1)`: 1"},
        RefusedCase{"unbound_variable", "$x", "xf.jq: could not compile filter `$x`: 1"},
        RefusedCase{"syntax", ".a[", "xf.jq: could not parse filter `.a[`: 1"},
        RefusedCase{"import", "import \"m\" as m; .", "xf.jq: could not parse filter `import \"m\" as m; .`: 1"},
        RefusedCase{"include", "include \"m\"; .", "xf.jq: could not parse filter `include \"m\"; .`: 1"}),
    [](const auto& i) { return std::string(i.param.name); });

// A filter reads nothing of the environment it runs in: not the engine's secrets, not the
// service's own variables (a cloud key, a database password), whoever runs it.
TEST(JqEnv, IsEmpty) {
  testing_support::EnvOverride secret("SORBEL_CONTEXT_SECRET", "s");
  testing_support::EnvOverride passphrase("SORBEL_BUNDLE_PASSPHRASE", "p");
  testing_support::EnvOverride token("SORBEL_CONSOLE_TOKEN", "t");
  testing_support::EnvOverride lance("SORBEL_LANCE_API_KEY", "k");
  testing_support::EnvOverride visible("AWS_SECRET_ACCESS_KEY", "v");
  auto filter = JqFilter::compile("[env, (env | length), env.AWS_SECRET_ACCESS_KEY, env.HOME]");
  ASSERT_TRUE(filter) << filter.error().display();
  auto got = filter->run(nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), R"([{},0,null,null])");
}

// A placeholder's value is data: bound to a jq variable in the placeholder's place, it is never
// read as filter text, wherever it stands. In code it is the JSON value its text is, when it is
// one; in a string, or naming a member, it is the text.
struct JqPlaceholderCase {
  const char* name;
  std::string filter;
  JqPlaceholderValues values;
  std::string input;   // JSON text
  std::string result;  // compact JSON of the result
};

class JqPlaceholderCases : public testing::TestWithParam<JqPlaceholderCase> {};

TEST_P(JqPlaceholderCases, BindTheValueAsData) {
  testing_support::EnvOverride key("AWS_SECRET_ACCESS_KEY", "hunter2");
  const JqPlaceholderCase& c = GetParam();
  auto filter = JqFilter::compile(c.filter, c.values);
  ASSERT_TRUE(filter) << filter.error().display();
  auto got = filter->run(Json::parse(c.input));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JqPlaceholderCases,
    testing::Values(
        JqPlaceholderCase{"interpolation_in_a_value_is_text", R"j({batch: "${batch}"})j",
                          {{"batch", R"j(\(env.AWS_SECRET_ACCESS_KEY))j"}}, "null",
                          R"j({"batch":"\\(env.AWS_SECRET_ACCESS_KEY)"})j"},
        JqPlaceholderCase{"code_in_a_value_is_text", "${p}", {{"p", R"j("\(env.HOME)")j"}}, "null",
                          R"j("\"\\(env.HOME)\"")j"},
        JqPlaceholderCase{"a_quote_ends_no_string", R"j("a${p}b")j", {{"p", R"j(" + (env | tostring) + ")j"}}, "null",
                          R"j("a\" + (env | tostring) + \"b")j"},
        JqPlaceholderCase{"a_path_in_code_is_text", "${p}", {{"p", ".secret"}}, R"({"secret":1})", R"(".secret")"},
        JqPlaceholderCase{"a_number_in_code_compares_as_one", ".n > ${min}", {{"min", "5"}}, R"({"n":7})", "true"},
        JqPlaceholderCase{"json_in_code_is_its_value", "[${a}, ${b}, ${c}]", {{"a", "true"}, {"b", " [1, 2] "}, {"c", "null"}},
                          "null", "[true,[1,2],null]"},
        JqPlaceholderCase{"one_name_in_code_and_in_a_string", R"j([${p}, "${p}", "<${ p }>"])j", {{"p", "5"}}, "null",
                          R"([5,"5","<5>"])"},
        JqPlaceholderCase{"a_member_it_names", "[.${k}, .x.${k}, .[\"${k}\"]]", {{"k", "a b"}},
                          R"({"a b":1,"x":{"a b":2}})", "[1,2,1]"},
        JqPlaceholderCase{"a_format_string_formats_it", R"j(@sh "echo ${p}")j", {{"p", "a'b; rm"}}, "null",
                          R"j("echo 'a'\\''b; rm'")j"},
        JqPlaceholderCase{"in_a_comment_it_stays_as_written", ". # ${p}\n| .a", {{"p", "x\n| env"}}, R"({"a":1})", "1"},
        JqPlaceholderCase{"any_name_makes_a_variable", R"j([${a-b}, "${ü x}", ${a"b(}])j",
                          {{"a-b", "1"}, {"ü x", "2"}, {"a\"b(", "3"}}, "null", R"([1,"2",3])"},
        JqPlaceholderCase{"without_a_value_it_stays_as_written", R"j("${missing}")j", {{"other", "1"}}, "null",
                          R"("${missing}")"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(JqPlaceholders, TheFilterNeitherReadsNorShadowsTheirVariables) {
  const std::string shadowing = "1 as $__sorbel_value_70 | ${p}";
  auto shadowed = JqFilter::compile(shadowing, {{"p", "2"}});
  ASSERT_FALSE(shadowed);
  EXPECT_EQ(shadowed.error().kind(), ErrorKind::Config);
  EXPECT_EQ(shadowed.error().message(), "xf.jq: could not compile filter `" + shadowing + "`: 1");
  auto reading = JqFilter::compile("[$__sorbel_text_71, ${p}]", {{"p", "2"}, {"q", "secret"}});
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().kind(), ErrorKind::Config);

  // The messages show the filter as written, never a value.
  auto bad = JqFilter::compile(".a[ ${p}", {{"p", "hunter2"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "xf.jq: could not parse filter `.a[ ${p}`: 1");

  auto big = JqFilter::compile(".n == ${n}", {{"n", "12345678901234567891"}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::Config);
  EXPECT_EQ(big.error().message(),
            "xf.jq: the value given for ${n} is a number with more digits than jq, which holds numbers as doubles, "
            "keeps; quote the placeholder (\"${n}\") to take it as text");
  auto quoted = JqFilter::compile("\"${n}\"", {{"n", "12345678901234567891"}});
  ASSERT_TRUE(quoted) << quoted.error().display();
  EXPECT_EQ(quoted->run(nullptr)->dump(), R"("12345678901234567891")");
}

TEST(JqColumnValue, AStringIsReadAsStrictJsonOrKeptAsText) {
  auto filter = JqFilter::compile(".");
  ASSERT_TRUE(filter);
  const std::pair<std::string, std::string> cases[] = {
      {" 42 ", "42"},          {"01", "\"01\""},     {"+1", "\"+1\""},  {"nan", "\"nan\""},
      {"[1, 2]", "[1,2]"},     {"hello", "\"hello\""}, {"", "\"\""},       {"1 2", "\"1 2\""},
      {"9007199254740994", "9007199254740994"}};
  for (const auto& [text, result] : cases) {
    auto got = filter->run_on_column(Json(text));
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(got->dump(), result) << text;
  }
  auto big = filter->run_on_column(Json("{\"id\": 12345678901234567891}"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("12345678901234567891"), std::string::npos);
}

// jq holds every number as a double: a number it would give back changed is refused (the row's
// error), one it keeps is passed on as written, wherever it stands in the text.
TEST(JqColumnValue, NumbersJqWouldChangeAreRefused) {
  struct NumberCase {
    const char* text;
    const char* refused;  // the number named, or null when the text passes
  };
  const NumberCase cases[] = {
      {"0.1", nullptr},
      {"0.30000000000000004", nullptr},
      {"1.5e3", nullptr},
      {"-2.50", nullptr},
      {"9007199254740992", nullptr},
      {"123456789012345.6", nullptr},
      {R"({"s":"12345678901234567891.5","n":[1,2.25]})", nullptr},
      {"12345678901234567890.1234567890", "12345678901234567890.1234567890"},
      {"1234567890.1234567", nullptr},
      {"1234567890.12345678", "1234567890.12345678"},
      {R"({"a":[1,0.12345678901234567891]})", "0.12345678901234567891"},
      {"-1.00000000000000001e5", "-1.00000000000000001e5"},
      {"9007199254740993", "9007199254740993"},
      {"4000000000000000000", "4000000000000000000"},
  };
  for (const NumberCase& c : cases) {
    auto input = jq_column_text_input(c.text);
    if (!c.refused) {
      ASSERT_TRUE(input) << c.text << ": " << input.error();
      EXPECT_EQ(*input, c.text);
      continue;
    }
    ASSERT_FALSE(input) << c.text;
    const bool named = input.error().find(std::string("number ") + c.refused + " ") != std::string::npos ||
                       input.error().find(std::string("integer ") + c.refused + " ") != std::string::npos;
    EXPECT_TRUE(named) << input.error();
  }
  auto changed = jq_column_text_input("1234567890.12345678");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "the number 1234567890.12345678 has more digits than jq, which holds numbers as doubles, keeps");
}

TEST(JqBounds, EndlessOutputStopsAtTheBoundOrTheCancelFlag) {
  auto filter = JqFilter::compile("repeat(1)", 1000);
  ASSERT_TRUE(filter);
  auto got = filter->run(Json(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the filter's output for one row passed 1000 bytes");

  auto unbounded = JqFilter::compile("repeat(1)");
  ASSERT_TRUE(unbounded);
  std::atomic<bool> cancel{true};
  got = unbounded->run(Json(1), &cancel);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
}

TEST(JqAllowed, TokensInsideStringsAndCommentsAreText) {
  for (const char* text : {R"("$ENV @csv")", "# @csv $ENV\n.", R"j("\("x") $ENV")j", "$__loc__ | .line"}) {
    auto filter = JqFilter::compile(text);
    EXPECT_TRUE(filter) << text << ": " << filter.error().display();
  }
}

class JqStep : public testing_support::RunDatabase {
 protected:
  Json settings(const std::string& filter, const std::string& column = "doc", const std::string& out = "jq",
                const std::string& on_error = "fail") {
    return testing_support::jq_step_settings(filter, column, out, on_error);
  }
};

TEST_F(JqStep, ReadsJsonTextOrKeepsTheStringAndPlacesTheResult) {
  sql(R"(CREATE TABLE src AS SELECT * FROM (VALUES (1, '{"a":1}'), (2, '42'), (3, 'hello'), (4, NULL)) t(id, doc))");
  auto r = call("run_jq_transform", settings("."));
  ASSERT_TRUE(r) << r.error().display();
  // Led by the rows it read, which count its input.
  EXPECT_EQ(*r, with_rows_read_marker(4, "xf.jq: transformed 4 row(s) into out"));
  EXPECT_EQ(rows("SELECT id, CAST(jq AS VARCHAR) AS jq FROM out ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"jq":"{\"a\":1}"})", R"({"id":2,"jq":"42"})",
                                      R"({"id":3,"jq":"hello"})", R"({"id":4,"jq":null})"}));

  // Into the input column: the result takes its place.
  r = call("run_jq_transform", settings(".a", "doc", "doc", "null"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows("SELECT * FROM out WHERE id = 1"), (std::vector<std::string>{R"({"id":1,"doc":1})"}));

  // A missing column gives null input.
  r = call("run_jq_transform", settings(".a", "nosuch"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM out WHERE jq IS NULL"), (std::vector<std::string>{R"({"n":4})"}));
}

TEST_F(JqStep, FailModeLandsNothingAndNullModeNullsTheRow) {
  sql("CREATE TABLE src AS SELECT * FROM (VALUES (1, '1'), (2, '2')) t(id, doc)");
  auto r = call("run_jq_transform", settings("if . == 2 then error(\"two\") else . end"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "xf.jq: filter failed on a row (column `doc`): two. Set On error to 'null' to skip such rows.");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'out'"),
            (std::vector<std::string>{R"({"n":0})"}));

  r = call("run_jq_transform", settings("1, halt_error", "doc", "jq", "NuLL"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows("SELECT id, jq FROM out ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"jq":null})", R"({"id":2,"jq":null})"}));
}

// Inside one row the jq library can neither be interrupted nor bounded, so the step runs the
// filter in its helper: a filter that builds without end fails at the memory limit, naming the
// node, the limit and the row, and one that loops without end ends when the run is stopped.
TEST_F(JqStep, AFilterThatGrowsWithoutEndFailsAtTheMemoryLimit) {
  sql("CREATE TABLE src AS SELECT * FROM (VALUES (1, '1'), (2, '2')) t(id, doc)");
  const auto start = std::chrono::steady_clock::now();
  auto r = call("run_jq_transform", settings("if . == 2 then [range(1e9)] | length else . end"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "xf.jq: node 'out': the filter needed more than its memory limit of 1024 MiB on row 2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(JqStep, AStopEndsAFilterThatNeverEnds) {
  sql("CREATE TABLE src AS SELECT * FROM (VALUES (1, '1')) t(id, doc)");
  auto [r, late] = testing_support::run_cancelled_after(*ctx_.cancel, std::chrono::milliseconds(300), [&] {
    return call("run_jq_transform", settings("reduce range(1e15) as $i (0; . + 1)"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().message();
  EXPECT_LT(late.count(), 5000);
}

// In null mode every row runs, failing ones landing null; a value jq cannot take fails only its
// own row.
TEST_F(JqStep, NullModeRunsEveryRowInOrder) {
  sql(R"(CREATE TABLE src AS SELECT * FROM (VALUES (1, '1'), (2, '{"a":12345678901234567891}'), (3, '"x"'),
        (4, '4')) t(id, doc))");
  auto r = call("run_jq_transform", settings("if . == \"x\" then error(\"no\") else . end", "doc", "jq", "null"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows("SELECT id, jq FROM out ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"jq":1})", R"({"id":2,"jq":null})", R"({"id":3,"jq":null})",
                                      R"({"id":4,"jq":4})"}));
  r = call("run_jq_transform", settings("."));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("12345678901234567891"), std::string::npos) << r.error().message();
}

// The rows stream through the helper a batch at a time: every row of every batch lands in its
// own place, and a failing row deep in a later batch fails the step or lands null.
TEST_F(JqStep, RowsOfManyBatchesLandInOrder) {
  sql("CREATE TABLE src AS SELECT i AS id, CAST(i AS VARCHAR) AS doc FROM range(1, 10001) t(i)");
  const std::string filter = "if . == 7777 then error(\"seven\") else . * 2 end";
  auto r = call("run_jq_transform", settings(filter, "doc", "jq", "null"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, with_rows_read_marker(10000, "xf.jq: transformed 10000 row(s) into out"));
  EXPECT_EQ(rows("SELECT count(*) AS n, count(jq) AS answered, count(*) FILTER (WHERE jq = 2 * id) AS right "
                 "FROM out"),
            (std::vector<std::string>{R"({"n":10000,"answered":9999,"right":9999})"}));
  EXPECT_EQ(rows("SELECT id, jq FROM out WHERE jq IS NULL"), (std::vector<std::string>{R"({"id":7777,"jq":null})"}));

  r = call("run_jq_transform", settings(filter));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "xf.jq: filter failed on a row (column `doc`): seven. Set On error to 'null' to skip such rows.");
}

// With eight threads allowed, four helpers share the batches in turn: every row still lands in
// its place, the first failing row in row order fails the step even when a helper meets a later
// one first (the row before it is slow on purpose), and a row that runs its helper out of memory
// is named by its place among all rows.
TEST_F(JqStep, HelpersSharingTheBatchesAnswerInRowOrder) {
  ctx_.settings.threads = 8;
  sql("CREATE TABLE src AS SELECT i AS id, CAST(i AS VARCHAR) AS doc FROM range(1, 20001) t(i)");
  auto r = call("run_jq_transform", settings(". * 3"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, with_rows_read_marker(20000, "xf.jq: transformed 20000 row(s) into out"));
  EXPECT_EQ(rows("SELECT count(*) AS n, count(*) FILTER (WHERE jq = 3 * id) AS right, "
                 "count(*) FILTER (WHERE id <> rowid + 1) AS moved FROM out"),
            (std::vector<std::string>{R"({"n":20000,"right":20000,"moved":0})"}));

  // Row 2100 is in the second batch, row 9000 in the fifth: another helper's.
  r = call("run_jq_transform",
           settings("if . == 2100 then (reduce range(2000000) as $i (0; . + 1)) | error(\"first\") "
                    "elif . == 9000 then error(\"later\") else . end"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "xf.jq: filter failed on a row (column `doc`): first. Set On error to 'null' to skip such rows.");

  r = call("run_jq_transform", settings("if . == 4100 then [range(1e9)] | length else . end"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xf.jq: node 'out': the filter needed more than its memory limit of 1024 MiB on row 4100");
}

// The helper gets the placeholders' values as its input, beside the filter, and the filter
// sees nothing of the environment of the run that started it.
TEST_F(JqStep, PlaceholderValuesReachTheHelperAsData) {
  testing_support::EnvOverride key("AWS_SECRET_ACCESS_KEY", "hunter2");
  sql(R"(CREATE TABLE src AS SELECT * FROM (VALUES (1, '{"n":7}'), (2, '{"n":3}')) t(id, doc))");
  Json s = settings(R"j({batch: "${batch}", big: (.n > ${min}), env: env})j");
  s["filter_values"] = {{"batch", R"j(\(env.AWS_SECRET_ACCESS_KEY))j"}, {"min", "5"}};
  auto r = call("run_jq_transform", s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows("SELECT id, jq.batch AS batch, jq.big AS big, CAST(to_json(jq.env) AS VARCHAR) AS env FROM out "
                 "ORDER BY id"),
            (std::vector<std::string>{R"j({"id":1,"batch":"\\(env.AWS_SECRET_ACCESS_KEY)","big":true,"env":"{}"})j",
                                      R"j({"id":2,"batch":"\\(env.AWS_SECRET_ACCESS_KEY)","big":false,"env":"{}"})j"}));
}

TEST_F(JqStep, ABadFilterFailsBeforeTheEmptyUpstreamIsRead) {
  sql("CREATE TABLE src (id INTEGER, doc VARCHAR)");
  auto r = call("run_jq_transform", settings(".a["));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xf.jq: could not parse filter `.a[`: 1");
  r = call("run_jq_transform", settings("."));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, with_rows_read_marker(0, "xf.jq: 0 upstream rows -> out"));
}

}  // namespace
}  // namespace sorbel

