/*
 * Checks that JSON number texts keep their value, whether held as an integer, as a double or as an
 * exact number that carries its own digits. One table drives reading, both writers, the
 * text-to-text path and reading again. The other tests cover whole documents under the exact and
 * the plain reader, then equality, canonical bytes and conversion to double, and last NaN and
 * infinity, for which JSON has no number.
 */
#include "engine/base/json/exact_number.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/compare.h"
#include "engine/base/json/hash.h"
#include "engine/base/json/text.h"

namespace sorbel {
namespace {

// The form expected for a token. A whole number written without fraction or exponent takes an
// integer form while it fits 64 bits, with Unsigned for 42 and Signed for -42. The exception is
// -0, which becomes a double because an integer cannot keep the sign of zero.
enum class HeldAs { Unsigned, Signed, Double, Exact };

// In the table token and written differ for some doubles and for no other form: doubles come back
// in their shortest form, so 1E2 gives 100.0 and 1.50 gives 1.5, while integers and exact numbers
// come back as they were read.
struct NumberTextCase {
  std::string_view token;
  HeldAs form;
  std::string_view written;  // what the writer gives back for the value
};

// Every number text DuckDB prints for the types a row carries, and the corners of the rule.
constexpr NumberTextCase kNumberTexts[] = {
    {"42", HeldAs::Unsigned, "42"},
    {"-42", HeldAs::Signed, "-42"},
    {"18446744073709551615", HeldAs::Unsigned, "18446744073709551615"},          // UBIGINT max
    {"-9223372036854775808", HeldAs::Signed, "-9223372036854775808"},            // BIGINT min
    {"9007199254740993", HeldAs::Unsigned, "9007199254740993"},                  // 2^53 + 1
    {"18446744073709551616", HeldAs::Exact, "18446744073709551616"},             // 2^64
    {"-9223372036854775809", HeldAs::Exact, "-9223372036854775809"},
    {"170141183460469231731687303715884105727", HeldAs::Exact, "170141183460469231731687303715884105727"},
    {"-170141183460469231731687303715884105728", HeldAs::Exact, "-170141183460469231731687303715884105728"},
    {"340282366920938463463374607431768211455", HeldAs::Exact, "340282366920938463463374607431768211455"},
    {"12345678901234567.89", HeldAs::Exact, "12345678901234567.89"},             // DECIMAL(38,2)
    {"1234567890123456.7890123456", HeldAs::Exact, "1234567890123456.7890123456"},  // DECIMAL(38,10)
    {"9007199254740.993", HeldAs::Exact, "9007199254740.993"},                   // 16 digits
    {"1234567890123.456", HeldAs::Double, "1234567890123.456"},                  // 16 a double holds
    {"0.1000000000", HeldAs::Double, "0.1"},                                     // DECIMAL(38,10) 0.1
    {"1.50", HeldAs::Double, "1.5"},
    {"0.30000000000000004", HeldAs::Double, "0.30000000000000004"},              // 17 digits
    {"1.2345678901234568e+16", HeldAs::Double, "1.2345678901234568e16"},
    {"1E2", HeldAs::Double, "100.0"},
    {"1.2345678901234569e+23", HeldAs::Double, "1.2345678901234569e23"},
    {"1.2345678901234568e+23", HeldAs::Exact, "1.2345678901234568e+23"},          // not that double's digits
    {"123456789012345683968.0", HeldAs::Double, "1.2345678901234568e20"},         // DuckDB's DOUBLE text
    {"123456789012345683969.0", HeldAs::Exact, "123456789012345683969.0"},
    {"123456789012345683968.00", HeldAs::Exact, "123456789012345683968.00"},       // DECIMAL(38,2)
    {"-0", HeldAs::Double, "-0.0"},
    {"-0.0", HeldAs::Double, "-0.0"},
    {"1e400", HeldAs::Exact, "1e400"},
    {"1e-400", HeldAs::Exact, "1e-400"},
    {"5e-324", HeldAs::Double, "5e-324"},
};

TEST(ExactJsonNumber, EachNumberTextTakesTheFormThatKeepsItsValue) {
  for (const auto& c : kNumberTexts) {
    SCOPED_TRACE(std::string(c.token));
    const Json value = json_number_value(c.token);
    switch (c.form) {
      case HeldAs::Unsigned: EXPECT_TRUE(value.is_number_unsigned()); break;
      // nlohmann's is_number_integer is true for unsigned values as well, so a signed value has to
      // be told apart by ruling those out.
      case HeldAs::Signed: EXPECT_TRUE(value.is_number_integer() && !value.is_number_unsigned()); break;
      case HeldAs::Double: EXPECT_TRUE(value.is_number_float()); break;
      // The kept text is compared with the token itself, so even the trailing zeros of
      // 123456789012345683968.00 have to survive.
      case HeldAs::Exact: EXPECT_EQ(exact_json_number_text(value), c.token); break;
    }
    EXPECT_TRUE(is_json_number(value));
    // The writer, the text-to-text path of the row texts and json_number_text all agree.
    EXPECT_EQ(json_to_compact(value), c.written);
    EXPECT_EQ(json_to_pretty(value), c.written);
    // Starting with a bracket shows that the function appends to the buffer and does not replace
    // what is in it.
    std::string as_read = "[";
    append_json_number_as_read(as_read, c.token);
    EXPECT_EQ(as_read, "[" + std::string(c.written));
    EXPECT_EQ(json_number_text(value).value_or("?"), c.written);
    // What is written reads back as the same value.
    const Json again = json_number_value(c.written);
    // The second reading starts from the written text, not the token: 1E2 is written as 100.0, and
    // reading 100.0 must give the value that 1E2 gave.
    EXPECT_TRUE(json_values_equal(value, again, JsonNumberEquality::KindAndValue)) << json_to_compact(again);
  }
}

TEST(ExactJsonNumber, DocumentsFromOutsideKeepEveryDigitAndTheEngineOwnReaderStaysAsItWas) {
  // The numbers are chosen to need different forms: amount has more digits than a double keeps, id
  // is past 64 bits, big is past a double's range and u is the largest unsigned integer. In the
  // output -0 turns into -0.0 and the rest stays as written.
  const std::string text =
      R"({"amount":12345678901234567.89,"id":170141183460469231731687303715884105727,)"
      R"("big":1e400,"n":[1,2.5,-0],"inner":{"u":18446744073709551615}})";
  auto exact = parse_json_text_exact(text);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_TRUE(is_exact_json_number((*exact)["amount"]));
  EXPECT_TRUE((*exact)["inner"]["u"].is_number_unsigned());
  EXPECT_EQ(json_to_compact(*exact),
            R"({"amount":12345678901234567.89,"id":170141183460469231731687303715884105727,)"
            R"("big":1e400,"n":[1,2.5,-0.0],"inner":{"u":18446744073709551615}})");

  // Pipelines and settings read as before: doubles, and a number past a double's range refused.
  auto plain = parse_json_text(R"({"amount":12345678901234567.89})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)["amount"].is_number_float());
  // The exact reader kept this same number as big above. The plain reader has a double to put it
  // in, and refuses rather than returning infinity.
  EXPECT_FALSE(parse_json_text("1e400").has_value());
  // Malformed numbers are refused the same way by both readers.
  for (std::string_view bad : {"01", "1.", "-", "1e", "[1.5e+]"}) {
    SCOPED_TRACE(std::string(bad));
    auto a = parse_json_text(bad);
    auto b = parse_json_text_exact(bad);
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    // What is pinned here is that the two readers agree, not the wording, so a change to a number
    // error has to reach both.
    EXPECT_EQ(a.error(), b.error());
  }
}

TEST(ExactJsonNumber, ComparesHashesAndMeasuresAsANumber) {
  // a and b differ by a trailing zero, a and c in the last digit. Doubles are 2 apart at this
  // size, so all three would round to 12345678901234568; telling a from c proves that the digits
  // themselves are compared.
  const Json a = exact_json_number("12345678901234567.89");
  const Json b = exact_json_number("12345678901234567.890");
  const Json c = exact_json_number("12345678901234567.88");
  EXPECT_TRUE(json_values_equal(a, b, JsonNumberEquality::ByValue));
  EXPECT_FALSE(json_values_equal(a, c, JsonNumberEquality::ByValue));
  // Canonical bytes made from a double would be the same for a and c, and two different rows would
  // then look alike.
  EXPECT_NE(canonical_json_bytes(Json{{"n", a}}), canonical_json_bytes(Json{{"n", c}}));
  // The type counts too: a number and a string of the same characters must not share their bytes.
  EXPECT_NE(canonical_json_bytes(Json{{"n", a}}), canonical_json_bytes(Json{{"n", "12345678901234567.89"}}));
  EXPECT_DOUBLE_EQ(*json_number_as_double(a), 12345678901234567.89);
  // Past the double range the conversion gives an infinity with the number's sign instead of no
  // result. The string "1" below does give no result, although its text reads as a number.
  EXPECT_EQ(*json_number_as_double(exact_json_number("-1e400")), -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(json_number_as_double(Json("1")).has_value());
  // A byte string that is not an exact number is none.
  EXPECT_FALSE(is_json_number(Json::binary({'1'})));

  // Spelling does not count, so trailing zeros and exponents may differ, but the sign of zero
  // does. 1e400 and 1e401 would both be infinity as doubles and still have to come out different.
  EXPECT_TRUE(same_decimal_value("1.50", "1.5"));
  EXPECT_TRUE(same_decimal_value("1E2", "100.0"));
  EXPECT_TRUE(same_decimal_value("0.00", "0"));
  EXPECT_FALSE(same_decimal_value("0.0", "-0.0"));
  EXPECT_FALSE(same_decimal_value("1e400", "1e401"));
}

TEST(ExactJsonNumber, NonFiniteNumbersAreFoundRefusedOrShownAsDuckDbWords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The row hides -Infinity inside an object inside the array x and puts NaN at the top level in
  // z, so both the search and the rewriting have to go down into containers.
  Json row = {{"id", 1}, {"x", Json::array({1.0, Json{{"y", -inf}}})}, {"z", nan}};
  EXPECT_TRUE(json_holds_non_finite(row));
  // The name given is that of the row's own member, x, which is the column, and not y, where the
  // value stands.
  EXPECT_EQ(first_non_finite_member(row).value_or(""), "x");
  // An exact 1e400 is finite, although converting it to a double would give infinity.
  EXPECT_FALSE(first_non_finite_member(Json{{"id", exact_json_number("1e400")}}).has_value());
  EXPECT_FALSE(json_number_text(Json(nan)).has_value());

  const EngineError refusal = non_finite_refusal("x", 3);
  EXPECT_NE(refusal.message().find("the result contains a non-finite number (NaN or Infinity)"), std::string::npos);
  EXPECT_NE(refusal.message().find("(column x, row 3)"), std::string::npos);

  // The first call turns -Infinity and NaN into strings, so the second finds z2 alone left to
  // change. A row that was already rewritten can go through again without harm to its strings.
  non_finite_as_text(row);
  row["z2"] = inf;
  non_finite_as_text(row);
  EXPECT_EQ(json_to_compact(row), R"({"id":1,"x":[1.0,{"y":"-Infinity"}],"z":"NaN","z2":"Infinity"})");
}

}  // namespace
}  // namespace sorbel
