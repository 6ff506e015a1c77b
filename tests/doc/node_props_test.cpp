// The node-property getters. Each family is one table whose columns are the getters that read
// the same value differently, so a row shows where their leniency rules part ways.

#include "engine/doc/node_props.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {
namespace {

using Texts = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Json J(const std::string& text) { return Json::parse(text); }

// {"n": value}, or {} when the value is null (the property is absent).
Json props_with(const char* value) {
  // The value is JSON source, so a text value brings its own quotes: 12 is a number and "12"
  // inside a raw literal is a string.
  return value ? J(std::string(R"({"n":)") + value + "}") : Json::object();
}

// Shared by the tables below. The names become part of the test names, so they must be unique
// within a table and use only letters, digits and underscores.
auto case_name = [](const auto& i) { return std::string(i.param.name); };
constexpr auto kNo = std::nullopt;

// ----- text -----

struct TextCase {
  const char* name;
  const char* value;
  // The columns grow stricter, then looser. For " x " the first two keep the padding and the rest
  // give x; for ASCII blanks only non_empty still returns text. The Unicode column also strips
  // no-break spaces, and the scalar one additionally reads numbers as text.
  std::optional<std::string> non_empty, non_blank, trimmed, unicode_trimmed, scalar_trimmed;
};
class TextGetters : public testing::TestWithParam<TextCase> {};
TEST_P(TextGetters, Read) {
  const TextCase& c = GetParam();
  Json p = props_with(c.value);
  EXPECT_EQ(prop_non_empty_text(p, "n"), c.non_empty);
  EXPECT_EQ(prop_non_blank_text(p, "n"), c.non_blank);
  EXPECT_EQ(prop_trimmed_text(p, "n"), c.trimmed);
  EXPECT_EQ(prop_unicode_trimmed_text(p, "n"), c.unicode_trimmed);
  EXPECT_EQ(prop_scalar_trimmed_text(p, "n"), c.scalar_trimmed);
  // The expected value is derived from the non_empty column, so the fallback applies exactly where
  // that getter finds nothing, and blank text is returned rather than replaced.
  EXPECT_EQ(prop_non_empty_text_or(p, "n", "fb"), c.non_empty.value_or("fb"));
}
// Here the escape is resolved by the C++ compiler. In the raw literals of the tables the same
// characters stay as a JSON escape, which the parser decodes, so both sides end up as the same
// text.
const std::string kNbsp = "\u00a0";
INSTANTIATE_TEST_SUITE_P(
    Cases, TextGetters,
    testing::Values(
        TextCase{"padded", R"(" x ")", " x ", " x ", "x", "x", "x"},
        TextCase{"empty", R"("")", kNo, kNo, kNo, kNo, kNo},
        TextCase{"ascii_blank", R"(" \t\n")", " \t\n", kNo, kNo, kNo, kNo},
        // A no-break space is text to the ASCII rules and white space to the Unicode ones.
        TextCase{"nbsp_padded", R"("\u00a0x\u00a0")", kNbsp + "x" + kNbsp, kNbsp + "x" + kNbsp,
                 kNbsp + "x" + kNbsp, "x", kNbsp + "x" + kNbsp},
        TextCase{"nbsp_only", R"("\u00a0")", kNbsp, kNbsp, kNbsp, kNo, kNbsp},
        TextCase{"integer", "12", kNo, kNo, kNo, kNo, "12"},
        TextCase{"fraction", "1.5", kNo, kNo, kNo, kNo, "1.5"},
        TextCase{"boolean", "true", kNo, kNo, kNo, kNo, kNo},
        TextCase{"array", R"(["x"])", kNo, kNo, kNo, kNo, kNo},
        TextCase{"absent", nullptr, kNo, kNo, kNo, kNo, kNo}),
    case_name);

TEST(TextGetters, PropertiesOtherThanAnObjectHoldNothing) {
  // The array and the string contain n as data, not as a key, so a lookup that searched values
  // instead of members would be caught.
  for (const Json& p : {Json(nullptr), J(R"(["n"])"), J(R"("n")"), J("[1]")}) {
    EXPECT_EQ(find_prop(p, "n"), nullptr) << p.dump();
    EXPECT_EQ(prop_non_empty_text(p, "n"), std::nullopt) << p.dump();
    EXPECT_EQ(prop_trimmed_text(p, "n"), std::nullopt) << p.dump();
    EXPECT_EQ(prop_u64_lenient(p, "n"), std::nullopt) << p.dump();
    EXPECT_EQ(prop_unicode_string_list(p, "n"), Texts{}) << p.dump();
  }
}

// Blankness decides whether the property is accepted, but the text returned keeps its padding. A
// number is refused rather than converted, and the error has the same form whether the property is
// blank, of another kind or absent.
TEST(TextGetters, RequireTextPropKeepsTheTextAsWritten) {
  Json p = J(R"({"url":" http://x ","blank":" ","num":3})");
  EXPECT_EQ(require_text_prop(p, "rest", "url"), " http://x ");
  EXPECT_EQ(require_text_prop(p, "rest", "blank").error(), "rest: blank required");
  EXPECT_EQ(require_text_prop(p, "rest", "num").error(), "rest: num required");
  EXPECT_EQ(require_text_prop(p, "rest", "nope").error(), "rest: nope required");
}

TEST(NodeProps, NodeWithoutPropertiesReadsAsEmpty) {
  PipelineNode bare;
  // A node without properties yields a JSON null, which the getters read as holding nothing, so
  // callers need no check of their own.
  EXPECT_TRUE(node_props(bare).is_null());
  EXPECT_EQ(prop_trimmed_text(node_props(bare), "path"), std::nullopt);
  PipelineNode node;
  node.data.properties = J(R"({"path":" a.csv "})");
  // The address check shows that the node's own value is returned by reference, not copied, so the
  // result must not outlive the node.
  EXPECT_EQ(&node_props(node), &node.data.properties->get());
  EXPECT_EQ(prop_trimmed_text(node_props(node), "path"), "a.csv");
}

// ----- integers -----

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Each row gives one value and what the seven integer getters make of it. The lenient ones also
// parse trimmed text, the as_ ones take only JSON integers, and the port one adds a 16-bit limit.
struct IntCase {
  const char* name;
  const char* value;
  std::optional<std::uint64_t> lenient;  // prop_u64_lenient; prop_u64_or_zero is this or 0
  std::uint64_t unicode_or_zero;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> as_u64;
  std::optional<std::int64_t> as_i64;
  std::optional<std::int64_t> i64_lenient;
};
class IntegerGetters : public testing::TestWithParam<IntCase> {};
TEST_P(IntegerGetters, Read) {
  const IntCase& c = GetParam();
  Json p = props_with(c.value);
  EXPECT_EQ(prop_u64_lenient(p, "n"), c.lenient);
  // This getter cannot tell a stored 0 from an unreadable value: the rows zero and fraction both
  // give 0 here, while the lenient getter gives 0 and nothing.
  EXPECT_EQ(prop_u64_or_zero(p, "n"), c.lenient.value_or(0));
  EXPECT_EQ(prop_unicode_u64_or_zero(p, "n"), c.unicode_or_zero);
  EXPECT_EQ(prop_port(p, "n"), c.port);
  // The value_ getters take the pointer from find_prop, which is null in the absent row, and they
  // answer that with an empty optional.
  EXPECT_EQ(value_as_u64(find_prop(p, "n")), c.as_u64);
  EXPECT_EQ(value_as_i64(find_prop(p, "n")), c.as_i64);
  EXPECT_EQ(prop_i64_lenient(p, "n"), c.i64_lenient);
}
// The kind of number matters, not its size: 2.0 is refused by every getter although it is whole.
// 65535 is the last port, and 65536 is refused rather than cut to 16 bits, which would give 0. At
// 2^63 as_i64 gives nothing while the lenient signed getter gives kI64Min; one past the largest
// unsigned value, the text is refused instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerGetters,
    testing::Values(
        IntCase{"integer", "10", 10, 10, 10, 10, 10, 10},
        IntCase{"zero", "0", 0, 0, 0, 0, 0, 0},
        IntCase{"padded_text", R"(" 10 ")", 10, 10, 10, kNo, kNo, 10},
        IntCase{"nbsp_padded_text", R"("\u00a010")", kNo, 10, kNo, kNo, kNo, kNo},
        IntCase{"negative", "-1", kNo, 0, kNo, kNo, -1, -1},
        IntCase{"negative_text", R"("-1")", kNo, 0, kNo, kNo, kNo, -1},
        IntCase{"plus_text", R"("+1")", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"fraction", "1.5", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"whole_float", "2.0", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"exponent_text", R"("1e3")", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"trailing_letters", R"("12abc")", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"blank_text", R"("  ")", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"boolean", "true", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"port_max", "65535", 65535, 65535, 65535, 65535, 65535, 65535},
        IntCase{"port_over", "65536", 65536, 65536, kNo, 65536, 65536, 65536},
        IntCase{"port_over_text", R"("65536")", 65536, 65536, kNo, kNo, kNo, 65536},
        IntCase{"i64_max", "9223372036854775807", kI64Max, kI64Max, kNo, kI64Max, kI64Max, kI64Max},
        IntCase{"above_i64", "9223372036854775808", 9223372036854775808u, 9223372036854775808u, kNo,
                9223372036854775808u, kNo, kI64Min},
        IntCase{"u64_max_text", R"("18446744073709551615")", kU64Max, kU64Max, kNo, kNo, kNo, kNo},
        IntCase{"u64_overflow_text", R"("18446744073709551616")", kNo, 0, kNo, kNo, kNo, kNo},
        IntCase{"absent", nullptr, kNo, 0, kNo, kNo, kNo, kNo}),
    case_name);

// ----- decimal numbers -----

struct NumberCase {
  const char* name;
  const char* value;
  // The two columns answer different questions: f64 is the parsed value, number_text is the
  // trimmed spelling if it has the shape of a finite number. Either can be present without the
  // other.
  std::optional<double> f64;
  std::optional<std::string> number_text;
};
class NumberGetters : public testing::TestWithParam<NumberCase> {};
TEST_P(NumberGetters, Read) {
  const NumberCase& c = GetParam();
  Json p = props_with(c.value);
  EXPECT_EQ(prop_f64_lenient(p, "n"), c.f64);
  EXPECT_EQ(prop_number_text(p, "n"), c.number_text);
}
// The text getter passes on the spelling, so "1e999" survives without fitting a double, while inf
// is a valid double but no number text. A no-break space is stripped only for the text column.
// Input with anything after the number, such as "12abc", is refused by both instead of being read
// as 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberGetters,
    testing::Values(
        NumberCase{"padded_text", R"(" 12.5 ")", 12.5, "12.5"},
        NumberCase{"integer", "3", 3.0, "3"},
        NumberCase{"fraction", "0.25", 0.25, "0.25"},
        NumberCase{"negative", "-4", -4.0, "-4"},
        NumberCase{"exponent_text", R"("-1e5")", -1e5, "-1e5"},
        // from_chars takes no leading "+"; the SQL number grammar does.
        NumberCase{"plus_text", R"("+2")", kNo, "+2"},
        NumberCase{"nbsp_padded_text", R"("\u00a02")", kNo, "2"},
        // Number-shaped but beyond a double: the text passes, the value does not.
        NumberCase{"overflow_text", R"("1e999")", kNo, "1e999"},
        NumberCase{"inf_text", R"("inf")", std::numeric_limits<double>::infinity(), kNo},
        NumberCase{"infinity_text", R"("Infinity")", std::numeric_limits<double>::infinity(), kNo},
        NumberCase{"trailing_letters", R"("12abc")", kNo, kNo},
        NumberCase{"sql_in_text", R"("1; DROP TABLE t")", kNo, kNo},
        NumberCase{"lone_point", R"(".")", kNo, kNo},
        NumberCase{"blank_text", R"(" ")", kNo, kNo},
        NumberCase{"boolean", "true", kNo, kNo},
        NumberCase{"absent", nullptr, kNo, kNo}),
    case_name);

// NaN stands outside the table because it does not equal itself, so the table's EXPECT_EQ could
// not hold for it.
TEST(NumberGetters, NanTextIsADoubleButNoSqlNumber) {
  Json p = J(R"({"n":" nan "})");
  ASSERT_TRUE(prop_f64_lenient(p, "n").has_value());
  EXPECT_TRUE(std::isnan(*prop_f64_lenient(p, "n")));
  EXPECT_EQ(prop_number_text(p, "n"), std::nullopt);
  EXPECT_FALSE(is_finite_number_text("Infinity"));
  EXPECT_FALSE(is_finite_number_text(" 1"));  // the caller trims
  // Digits may be missing before the point but not after the exponent mark, so ".5e-3" passes and
  // "1e" does not.
  EXPECT_TRUE(is_finite_number_text(".5e-3"));
  EXPECT_FALSE(is_finite_number_text("1e"));
}

// ----- booleans -----

struct BoolCase {
  const char* name;
  const char* value;
  // Two columns show whether the value was read at all: if they agree, the property decided; if
  // they differ, the fallback did. The text "true" and the number 1 fall back, as only a JSON
  // boolean is read.
  bool with_false_fallback, with_true_fallback;
};
class BoolGetter : public testing::TestWithParam<BoolCase> {};
TEST_P(BoolGetter, Reads) {
  const BoolCase& c = GetParam();
  Json p = props_with(c.value);
  EXPECT_EQ(prop_bool(p, "n", false), c.with_false_fallback);
  EXPECT_EQ(prop_bool(p, "n", true), c.with_true_fallback);
}
INSTANTIATE_TEST_SUITE_P(Cases, BoolGetter,
                         testing::Values(BoolCase{"true", "true", true, true},
                                         BoolCase{"false", "false", false, false},
                                         BoolCase{"text_true", R"("true")", false, true},
                                         BoolCase{"one", "1", false, true},
                                         BoolCase{"absent", nullptr, false, true}),
                         case_name);

// ----- lists -----

struct ListCase {
  const char* name;
  const char* value;
  Texts string_list, unicode_string_list, text_list;
  // Optional, unlike the other lists, because this getter separates no array from an array without
  // strings: [1, 2] gives an empty list, while the number 3 gives nothing.
  std::optional<Texts> string_array;
};
class ListGetters : public testing::TestWithParam<ListCase> {};
TEST_P(ListGetters, Read) {
  const ListCase& c = GetParam();
  Json p = props_with(c.value);
  EXPECT_EQ(prop_string_list(p, "n"), c.string_list);
  EXPECT_EQ(prop_unicode_string_list(p, "n"), c.unicode_string_list);
  EXPECT_EQ(prop_text_list(p, "n"), c.text_list);
  EXPECT_EQ(prop_string_array(p, "n"), c.string_array);
}
// Text is split at commas and its pieces trimmed, with empty pieces dropped, so " a, ,b ,," gives
// a and b. Array items follow other rules: from [" a ", "", 3, "b"] the first two getters keep the
// padding and drop the empty item, text_list trims to a and b, and string_array keeps the empty
// string too. The number is skipped in all four.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListGetters,
    testing::Values(
        ListCase{"text_split_and_trimmed", R"(" a, ,b ,,")", {"a", "b"}, {"a", "b"}, {"a", "b"}, kNo},
        ListCase{"array_keeps_padding", R"([" a ", "", 3, "b"])", {" a ", "b"}, {" a ", "b"},
                 {"a", "b"}, Texts{" a ", "", "b"}},
        ListCase{"nbsp_piece", R"("a,\u00a0,b")", {"a", kNbsp, "b"}, {"a", "b"}, {"a", kNbsp, "b"}, kNo},
        ListCase{"nbsp_item", R"(["\u00a0", "x"])", {kNbsp, "x"}, {"x"}, {kNbsp, "x"}, Texts{kNbsp, "x"}},
        ListCase{"numbers_only", "[1, 2]", {}, {}, {}, Texts{}},
        ListCase{"number", "3", {}, {}, {}, kNo},
        ListCase{"object", R"({"a": "b"})", {}, {}, {}, kNo},
        ListCase{"absent", nullptr, {}, {}, {}, kNo}),
    case_name);

TEST(ListGetters, KeyValuePairs) {
  // In the object form the keys become names, an empty key is dropped, strings are kept as they
  // are, and other values turn into compact JSON text, so 1 becomes "1".
  EXPECT_EQ(prop_key_value_pairs(J(R"({"o":{"a":1,"":"x","b":" t ","c":{"k":true}}})"), "o"),
            (Pairs{{"a", "1"}, {"b", " t "}, {"c", R"({"k":true})"}}));
  // The array form needs a non-empty string under key: a missing value becomes empty text, while
  // entries with a missing, empty or numeric key, and the bare 7, are skipped.
  EXPECT_EQ(prop_key_value_pairs(J(R"({"o":[{"key":"k"},{"value":"v"},{"key":"n","value":5},
                                          {"key":"","value":1},{"key":2,"value":1},7]})"),
                                 "o"),
            (Pairs{{"k", ""}, {"n", "5"}}));
  // Text is not split at the equals sign; anything but an object or array gives no pairs.
  EXPECT_EQ(prop_key_value_pairs(J(R"({"o":"a=b"})"), "o"), Pairs{});
  EXPECT_EQ(prop_key_value_pairs(J("null"), "o"), Pairs{});
}

TEST(ListGetters, ContractsList) {
  Json p = J(R"({"contracts":{"requireColumns":["id",2," ts "],"pii":"email"}})");
  // The names are looked up inside the contracts object. Non-strings such as 2 are skipped and
  // padding is kept.
  EXPECT_EQ(contracts_list(&p, "requireColumns"), (Texts{"id", " ts "}));
  // A plain string is not treated as a one-item list here, unlike in prop_string_list, which
  // splits text at commas.
  EXPECT_EQ(contracts_list(&p, "pii"), Texts{});
  EXPECT_EQ(contracts_list(&p, "missing"), Texts{});
  Json odd = J(R"({"contracts":["requireColumns"]})");
  EXPECT_EQ(contracts_list(&odd, "requireColumns"), Texts{});
  // The properties are passed by pointer, and a null pointer gives an empty list, as a contracts
  // member that is not an object does above.
  EXPECT_EQ(contracts_list(nullptr, "pii"), Texts{});
}

}  // namespace
}  // namespace sorbel
