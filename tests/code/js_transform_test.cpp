// The JavaScript step: values across the engine boundary, the script contract and its errors,
// cancelling a running script, and the step around it against a real run database.

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/code/js/transform.h"
#include "engine/code/js/values.h"
#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

using testing_support::as_json;
using testing_support::CodeStepDb;
using testing_support::json_rows;

// The rows go through the plain parser, which holds integers exactly only up to 2^64-1. Cases that
// need longer numbers therefore make them inside the script, as 2n ** 64n does, or build the row
// with exact_json_number. The null last argument means no cancel flag, so a script that never ends
// does not belong here.
Result<std::vector<JsonValue>> run_script(const std::string& script, const std::string& rows_json) {
  return js_transform_rows(script, json_rows(Json::parse(rows_json)), nullptr);
}

TEST(JsValues, MarkAndReviveKeepIntegersExactAndLeaveOtherTextsAlone) {
  const std::string m(kBigIntMarker);
  Json row = Json::parse(R"({"small":2147483647,"neg":-2147483648,"big":2147483648,"low":-2147483649,
                             "f":3.0,"list":[1,9007199254740993],"o":{"u":18446744073709551615}})");
  // The row itself must stay unmarked, because the round trip at the end is compared against it.
  Json marked = mark_big_integers(row);
  // The signed 32-bit range decides: 2147483647 and -2147483648 stay numbers, while one step
  // further on either side turns into the marker followed by the decimal digits. The rule also
  // reaches into arrays and nested objects.
  EXPECT_EQ(marked["small"], 2147483647);
  EXPECT_EQ(marked["neg"], -2147483648);
  EXPECT_EQ(marked["big"], m + "2147483648");
  EXPECT_EQ(marked["low"], m + "-2147483649");
  // A float stays a float even when its value is whole, otherwise 3.0 would come back as 3.
  EXPECT_TRUE(marked["f"].is_number_float());
  EXPECT_EQ(marked["list"][1], m + "9007199254740993");
  EXPECT_EQ(marked["o"]["u"], m + "18446744073709551615");
  // Reviving works in place. The dumps are compared rather than the values because the library's
  // == treats 3 and 3.0 as equal and the text does not.
  revive_big_integers(marked);
  EXPECT_EQ(marked.dump(), row.dump());

  struct Case {
    std::string text;
    Json expected;
  };
  // The text after the marker must be a number as JSON writes it, or one of the special names such
  // as NaN and -Infinity. "+1" and "007" are not valid JSON numbers, so those strings stay whole,
  // marker included, and so does the bare marker.
  const Case cases[] = {
      {m + "18446744073709551615", Json(18446744073709551615ull)},
      {m + "-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      // Past 64 bits an integer keeps its digits, as does any other number the marker leads.
      {m + "18446744073709551616", exact_json_number("18446744073709551616")},
      {m + "1.5e3", exact_json_number("1.5e3")},
      {m + "+1", Json(m + "+1")},
      {m + "007", Json(m + "007")},
      {m + "", Json(m)},
      {m + "1" + std::string(400, '0'), exact_json_number("1" + std::string(400, '0'))},
      {m + "NaN", Json(std::numeric_limits<double>::quiet_NaN())},
      {m + "-Infinity", Json(-std::numeric_limits<double>::infinity())},
      {"plain", Json("plain")},
  };
  for (const Case& c : cases) {
    // A fresh copy is needed because reviving overwrites its argument and the cases are const.
    Json value = c.text;
    revive_big_integers(value);
    // Compared as text because NaN is never equal to itself. The failure message drops the first
    // four characters, the marker, so each case text must have at least four.
    EXPECT_EQ(json_to_compact(value), json_to_compact(c.expected)) << c.text.substr(4);
    // The text alone does not show how a number is held: -9223372036854775808 must land as a
    // signed integer and 18446744073709551615 as an unsigned one.
    EXPECT_EQ(value.type(), c.expected.type()) << c.text.substr(4);
  }
}

TEST(JsTransform, ValuesCrossTheBoundaryAsTheBridgeSays) {
  struct Case {
    const char* name;
    const char* row;
    const char* script;
    const char* expected;  // the output row's JSON text
  };
  // In the first case b is 2147483648, one past the 32-bit edge, so it arrives as a BigInt; adding
  // 1n gives 2147483649n, which returns as a plain JSON number. A bare marker in a row becomes 0n
  // because BigInt('') is 0n, although the host's own revival leaves the same text alone.
  // Functions and undefined vanish and 2.0 returns as 2, as JSON.stringify has it, and
  // integer-like keys move to the front in ascending order, as JavaScript objects keep them.
  const Case cases[] = {
      {"32-bit edge", R"({"a":2147483647,"b":2147483648,"c":-2147483649})",
       "function transform(r) { return {a: typeof r.a, b: typeof r.b, c: typeof r.c, b1: r.b + 1n}; }",
       R"({"a":"number","b":"bigint","c":"bigint","b1":2147483649})"},
      {"number plus BigInt throws", R"({"b":2147483648})",
       "function transform(r) { try { r.b + 1; return {ok: true}; } catch (e) { return {err: e.name}; } }",
       R"({"err":"TypeError"})"},
      {"2^53+1 exact", R"({"n":9007199254740993})", "function transform(r) { return r; }",
       R"({"n":9007199254740993})"},
      {"2^64-1 exact", R"({"n":18446744073709551615})", "function transform(r) { return r; }",
       R"({"n":18446744073709551615})"},
      {"2^64 keeps its digits", R"({"x":1})", "function transform(r) { return {big: 2n ** 64n}; }",
       R"({"big":18446744073709551616})"},
      {"floats", R"({"f":1.5})", "function transform(r) { return {f: r.f, two: 2.0}; }",
       R"({"f":1.5,"two":2})"},
      {"marked input text is a BigInt", R"({"s":"\u0000BI\u0000123","z":"\u0000BI\u0000"})",
       "function transform(r) { return {t: typeof r.s, v: r.s === 123n, zero: r.z === 0n}; }",
       R"({"t":"bigint","v":true,"zero":true})"},
      {"returned marked text lands as a number", R"({"x":1})",
       "function transform(r) { return {s: '\\u0000BI\\u000042'}; }", R"({"s":42})"},
      {"dates and functions", R"({"x":1})",
       "function transform(r) { return {d: new Date(0), f: function () {}, u: undefined}; }",
       R"({"d":"1970-01-01T00:00:00.000Z"})"},
      {"integer keys first", R"({"2":1,"1":2,"a":3})", "function transform(r) { return r; }",
       R"({"1":2,"2":1,"a":3})"},
      {"added keys after the row's own", R"({"b":1,"a":2})", "function transform(r) { r.z = 3; return r; }",
       R"({"b":1,"a":2,"z":3})"},
      {"var arrow function", R"({"t":"é ✓ 𝄞"})", "var transform = r => r;", R"({"t":"é ✓ 𝄞"})"},
      {"script sees only standard built-ins", R"({"x":1})",
       "function transform(r) { return {c: typeof console, s: typeof setTimeout, j: typeof JSON}; }",
       R"({"c":"undefined","s":"undefined","j":"object"})"},
  };
  for (const Case& c : cases) {
    // Each case is a stage of one row, so the output must also hold exactly one.
    auto out = run_script(c.script, std::string("[") + c.row + "]");
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    ASSERT_EQ(out->size(), 1u) << c.name;
    // The expected text needs the exact parser, since 18446744073709551616 would otherwise become
    // a double and lose its digits. Comparing text also makes the key order count, which the
    // ordering cases depend on.
    EXPECT_EQ(json_to_compact((*out)[0].get()), json_to_compact(*parse_json_text_exact(c.expected))) << c.name;
  }
  // A 400-digit BigInt keeps every digit on the host.
  auto huge = run_script("function transform(r) { return {h: 10n ** 399n}; }", R"([{"x":1}])");
  // 10n ** 399n is a 1 followed by 399 zeros, hence 400 digits.
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(exact_json_number_text((*huge)[0].get()["h"]), "1" + std::string(399, '0'));

  // NaN, the infinities and a decimal no double holds cross both ways: the decimal as the text of
  // its digits, which JavaScript has no number for.
  Json special = Json::object();
  // JSON text has no spelling for NaN or the infinities, so this row is built value by value
  // instead of going through run_script.
  special["nan"] = std::numeric_limits<double>::quiet_NaN();
  special["inf"] = -std::numeric_limits<double>::infinity();
  special["dec"] = exact_json_number("12345678901234567.89");
  special["huge"] = exact_json_number("170141183460469231731687303715884105727");
  // The t field records what the script itself saw, which the returned values alone cannot show: a
  // NaN of type number, a true negative infinity, the decimal as a string and the 39-digit integer
  // as a BigInt.
  auto crossed = js_transform_rows(
      "function transform(r) { return {nan: r.nan, inf: r.inf, dec: r.dec, huge: r.huge, t: typeof r.nan + ','"
      " + isNaN(r.nan) + ',' + (r.inf === -Infinity) + ',' + typeof r.dec + ',' + typeof r.huge}; }",
      {JsonValue(special)}, nullptr);
  ASSERT_TRUE(crossed) << crossed.error().message();
  const Json& back = (*crossed)[0].get();
  EXPECT_TRUE(std::isnan(back["nan"].get<double>()));
  EXPECT_EQ(back["inf"].get<double>(), -std::numeric_limits<double>::infinity());
  // The decimal went in as a number and comes back as a JSON string, so a script that only passes
  // such a value along still changes its type. A decimal that fits a double, like 1.5 in the cases
  // above, stays a number.
  EXPECT_EQ(back["dec"], "12345678901234567.89");
  EXPECT_EQ(exact_json_number_text(back["huge"]), "170141183460469231731687303715884105727");
  EXPECT_EQ(back["t"], "number,true,true,string,bigint");
}

TEST(JsTransform, ScriptFailuresEndTheStepWithTheirTexts) {
  struct Case {
    const char* name;
    const char* script;
    const char* row;
    std::string expected;  // the whole message, or its start when `prefix`
    // Set where the end of the message is the JavaScript engine's own wording, so only the part
    // before it is fixed.
    bool prefix;
  };
  // The prefix of a message tells the stage that failed: "script eval" for the top level, "row ->"
  // for handing a row in, "transform call" for the function, "result -> JSON" for the way back. A
  // top-level const makes no property on the global object, unlike var or a function declaration,
  // so the first script counts as having no transform. A returned function has no JSON text, which
  // is why that message ends without showing the value.
  const Case cases[] = {
      {"const is not global", "const transform = (r) => r;", R"({"x":1})",
       "js: script must define a global `transform` function", false},
      {"not callable", "var transform = 5;", R"({"x":1})", "js: script must define a global `transform` function",
       false},
      {"top level throws", "throw new Error('boom');", R"({"x":1})", "js: script eval: Error: boom", false},
      {"syntax error", "function transform(r) {", R"({"x":1})", "js: script eval: SyntaxError: ", true},
      {"returns nothing", "function transform(r) {}", R"({"x":1})",
       "js: transform must return an object, got undefined (did the function return a value?)", false},
      {"returns null", "function transform(r) { return null; }", R"({"x":1})",
       "js: transform must return an object, got null (did the function return a value?)", false},
      {"returns a number", "function transform(r) { return 5; }", R"({"x":1})",
       "js: transform must return an object, got: 5", false},
      {"returns an array", "function transform(r) { return [1, 'a']; }", R"({"x":1})",
       "js: transform must return an object, got: [1,\"a\"]", false},
      {"returns a function", "function transform(r) { return function () {}; }", R"({"x":1})",
       "js: transform must return an object", false},
      {"throws a text", "function transform(r) { throw 'nope'; }", R"({"x":1})", "js: transform call: nope",
       false},
      {"cyclic result", "function transform(r) { r.self = r; return r; }", R"({"x":1})",
       "js: result -> JSON: TypeError: ", true},
      {"marked text that is no integer", "function transform(r) { return r; }", R"({"s":"\u0000BI\u0000abc"})",
       "js: row -> SyntaxError: SyntaxError: ", true},
      {"serializer replaced", "Object.defineProperty(globalThis, '__sorbel_ser', {value: 5, writable: false});"
       " function transform(r) { return r; }", R"({"x":1})", "js: marshaller missing", false},
      {"endless recursion is an error, not a crash", "function f(n) { return f(n + 1) + 1; }"
       " function transform(r) { return {v: f(0)}; }", R"({"x":1})", "js: transform call: InternalError: too much recursion",
       false},
  };
  for (const Case& c : cases) {
    auto out = run_script(c.script, std::string("[") + c.row + "]");
    testing_support::expect_query_error(out, c.expected, c.prefix, c.name);
  }
}

TEST(JsTransform, GlobalsLiveForTheWholeStage) {
  // The counter reaches 3 because the script is evaluated once and the rows share its globals. One
  // evaluation per row would give n = 1 three times.
  auto out = run_script("var n = 0; function transform(r) { r.n = ++n; return r; }", R"([{"k":"a"},{"k":"b"},{"k":"c"}])");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(as_json(*out).dump(), R"([{"k":"a","n":1},{"k":"b","n":2},{"k":"c","n":3}])");
}

TEST(JsTransform, ACancelStopsAnEndlessTransformPromptly) {
  // Declared before the call because the running script is stopped through a pointer to this flag.
  std::atomic<bool> cancel = false;
  auto [out, late] = testing_support::run_cancelled_after(cancel, std::chrono::milliseconds(100), [&] {
    return js_transform_rows("function transform(r) { for (;;) {} }", json_rows(Json::parse(R"([{"x":1}])")), &cancel);
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled) << out.error().message();
  EXPECT_LT(late.count(), 2000);  // an endless call: any stop at all shows the cancel reached it

  // The same for a script whose top level never ends.
  cancel = true;
  // The flag is set before the call, so no second thread is needed. The loop never reaches a
  // transform, so returning at all with Cancelled is the result that counts.
  auto eval = js_transform_rows("for (;;) {}", json_rows(Json::parse(R"([{"x":1}])")), &cancel);
  ASSERT_FALSE(eval);
  EXPECT_EQ(eval.error().kind(), ErrorKind::Cancelled);
}

TEST(JsTransformStep, LandsEveryRowAndReplacesTheOutputWhole) {
  CodeStepDb db;
  // The source name contains a double quote, doubled here for SQL but passed plain in the spec, so
  // the step has to quote it itself. The columns are declared b before a and the row with 2 comes
  // first, which lets the result show that neither is sorted.
  db.sql("CREATE TABLE \"sr\"\"c\" AS SELECT * FROM (VALUES (2, 'x', 3000000000::BIGINT), (1, 'y', 7)) t(b, a, big);"
         "CREATE TABLE out AS SELECT 'old' AS stale;");
  // The column big reaches the script in two types: 3000000000 as a BigInt and 7 as a number.
  // BigInt() evens them out, giving 3000000001 and 8; without it, 7 + 1n would throw a TypeError.
  CodeStepSpec spec{"out", "sr\"c", "function transform(r) { r.twice = r.b * 2; r.big = BigInt(r.big) + 1n; return r; }"};
  auto summary = run_js_transform(db.ctx, db.database, spec);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "code.javascript: transformed 2 row(s) into out");
  // The stale column is gone, so the old table was replaced and not added to.
  EXPECT_EQ(db.rows("SELECT * FROM out").dump(),
            R"([{"b":2,"a":"x","big":3000000001,"twice":4},{"b":1,"a":"y","big":8,"twice":2}])");
}

TEST(JsTransformStep, NoUpstreamRowsGivesAnEmptyTableWithoutRunningTheScript) {
  CodeStepDb db;
  db.sql("CREATE TABLE src (id INTEGER, name VARCHAR);");
  // The function body is never closed, so evaluating this script would fail with a SyntaxError.
  // Success proves it was not evaluated.
  CodeStepSpec spec{"out", "src", "function transform(r) {"};
  auto summary = run_js_transform(db.ctx, db.database, spec);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "code.javascript: 0 upstream rows -> out");
  // With no result rows to take columns from, the empty table gets the upstream's column names.
  EXPECT_EQ(db.rows("SELECT column_name FROM (DESCRIBE out)").dump(), R"([{"column_name":"id"},{"column_name":"name"}])");
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM out").dump(), R"([{"n":0}])");
}

TEST(JsTransformStep, AFailureOrACancelLandsNothing) {
  CodeStepDb db;
  db.sql("CREATE TABLE src AS SELECT * FROM range(3) t(i); CREATE TABLE out AS SELECT 'old' AS stale;");
  // range(3) yields 0, 1 and 2, so the throw comes on the last row, after two rows were
  // transformed. The old table survives only if nothing is written before every row has succeeded.
  auto failed = run_js_transform(db.ctx, db.database,
                                 CodeStepSpec{"out", "src", "function transform(r) { if (r.i == 2) throw new Error('late'); return r; }"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "js: transform call: Error: late");
  EXPECT_EQ(db.rows("SELECT * FROM out").dump(), R"([{"stale":"old"}])");

  // The script would finish at once and land three rows, so only the flag can end this run.
  db.ctx.cancel->store(true);
  auto cancelled = run_js_transform(db.ctx, db.database, CodeStepSpec{"out", "src", "function transform(r) { return r; }"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  db.ctx.cancel->store(false);
  EXPECT_EQ(db.rows("SELECT * FROM out").dump(), R"([{"stale":"old"}])");
}

}  // namespace
}  // namespace sorbel
