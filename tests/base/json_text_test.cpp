/*
 * Checks the JSON text layer: the writer, the reader with its error texts, json_scan, which finds
 * records as pieces of the text without building values, and json_text_memory_bound. Several tests
 * hold one part against another, so they must change together: the short string path against the
 * general writer, what the scan accepts against parse_json_text, and the bound against the heap
 * that this reader and nlohmann's really use.
 */
#include "engine/base/json/text.h"
#include "engine/base/json/scan.h"

#include <malloc.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

// name becomes the suffix of the gtest name, so it has to be unique in the list and made of
// letters, digits and underscores.
struct DoubleCase {
  std::string_view name;
  double value;
  std::string_view text;
};

class DoubleForms : public testing::TestWithParam<DoubleCase> {};

// The shortest digits that read back as the same double are written, and a whole value keeps its
// .0 so that it is not read back as an integer.
TEST_P(DoubleForms, WritesShortestRoundTripForm) {
  EXPECT_EQ(json_to_compact(Json(GetParam().value)), GetParam().text);
}

// Plain digits are used from 1e-5 to below 1e16. Just outside, 9e-6 and 1e16 take an exponent,
// which has no plus sign. NaN and the infinities have no JSON form and are written as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleForms,
    testing::Values(DoubleCase{"integral", 100.0, "100.0"},
                    DoubleCase{"zero", 0.0, "0.0"},
                    DoubleCase{"negative_zero", -0.0, "-0.0"},
                    DoubleCase{"negative_half", -0.5, "-0.5"},
                    DoubleCase{"tenth", 0.1, "0.1"},
                    DoubleCase{"fraction", 123456.789, "123456.789"},
                    DoubleCase{"largest_plain", 1e15, "1000000000000000.0"},
                    DoubleCase{"sixteen_digits", 1234567890123456.0, "1234567890123456.0"},
                    DoubleCase{"from_1e16_exponent", 1e16, "1e16"},
                    DoubleCase{"exponent_with_fraction", 1.2345e21, "1.2345e21"},
                    DoubleCase{"smallest_plain", 1e-5, "0.00001"},
                    DoubleCase{"below_1e_5", 9e-6, "9e-6"},
                    DoubleCase{"small_with_fraction", 1.5e-7, "1.5e-7"},
                    DoubleCase{"max", std::numeric_limits<double>::max(),
                               "1.7976931348623157e308"},
                    DoubleCase{"denormal", 5e-324, "5e-324"},
                    DoubleCase{"nan", std::nan(""), "null"},
                    DoubleCase{"infinity", std::numeric_limits<double>::infinity(), "null"},
                    DoubleCase{"negative_infinity", -std::numeric_limits<double>::infinity(),
                               "null"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  // The slash, DEL and UTF-8 bytes pass unchanged. Control characters that have a short escape use
  // it, and the others, 01 and 1f, take the four-digit form in lowercase hex.
  Json s = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9");
  EXPECT_EQ(json_to_compact(s), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
}

// Long runs are tested eight bytes at a time: every character that needs an escape is found
// wherever it stands in a run, and bytes that need none (UTF-8, 0x7f, ' ' and '!' beside '"')
// pass as they are.
TEST(JsonWriter, EscapesAtEveryPlaceInALongRun) {
  for (const char c : {'"', '\\', '\n', '\x01', '\x1f'}) {
    // Places 0 to 19 cover two whole eight-byte words and part of a third.
    for (std::size_t at = 0; at < 20; ++at) {
      // The two bytes of é stand at 12 and 13, so at those places the replacement leaves one of
      // them alone. The expected text copies that lone byte, which means the writer must pass it
      // through as well.
      std::string text = "abcdefgh ! \x7f\xC3\xA9ijklmnopqrstu";
      text[at] = c;
      std::string expected = "\"";
      // The expected literal is built one character at a time, so it shares nothing with the
      // word-wise search under test.
      for (char t : text) {
        auto u = static_cast<unsigned char>(t);
        if (t == '"') expected += "\\\"";
        else if (t == '\\') expected += "\\\\";
        else if (t == '\n') expected += "\\n";
        else if (u < 0x20) expected += fmt::format("\\u{:04x}", u);
        else expected += t;
      }
      expected += "\"";
      SCOPED_TRACE(at);
      EXPECT_EQ(json_to_compact(Json(text)), expected);
    }
  }
}

// The short way for plain ASCII texts is taken only where the general writer would copy the text
// as it is: at every length (below, at and across the eight-byte words) a character that needs an
// escape, or a byte that needs a UTF-8 check, anywhere in the text sends it the general way; and
// what the short way writes is the general writer's literal.
TEST(JsonWriter, WritesPlainTextsTheShortWayOnlyWhereNothingNeedsEscaping) {
  for (std::size_t length = 0; length <= 24; ++length) {
    std::string plain;
    // The formula gives characters from ! to z and no control characters. At i = 13 it gives 33 +
    // 91 % 90 = 34, which is a quote; the next loop turns it into # so that the text stays plain.
    for (std::size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>(' ' + 1 + (i * 7) % 90));
    for (char& c : plain)
      if (c == '"' || c == '\\') c = '#';
    SCOPED_TRACE(length);
    std::string got = "x";
    ASSERT_TRUE(append_plain_json_string(got, plain));
    EXPECT_EQ(got, "x" + json_to_compact(Json(plain)));
    // The last three bytes need no escape but are not ASCII, so the short way has to refuse them
    // as well.
    for (const char c : {'"', '\\', '\n', '\x1f', '\x80', '\xC3', '\xff'}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text = plain;
        text[at] = c;
        // A refusal must leave the buffer as it was; half a literal left behind would spoil the
        // output of a general writer that goes on in the same buffer.
        std::string untouched = "x";
        EXPECT_FALSE(append_plain_json_string(untouched, text)) << at << " " << static_cast<int>(c);
        EXPECT_EQ(untouched, "x");
      }
    }
  }
  // A blank, '!', '#', '~' and DEL need no escape and are ASCII.
  std::string got;
  EXPECT_TRUE(append_plain_json_string(got, " !#~\x7f"));
  EXPECT_EQ(got, "\" !#~\x7f\"");
}

TEST(JsonWriter, KeepsIntegersApartFromDoubles) {
  Json v = Json::object();
  v["i"] = 5;
  v["f"] = 5.0;
  v["n"] = -3;
  // The largest unsigned value would turn negative in a signed integer and lose its last digits in
  // a double.
  v["u"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(json_to_compact(v), R"({"i":5,"f":5.0,"n":-3,"u":18446744073709551615})");
}

TEST(JsonWriter, IndentsByTwoSpacesWithoutTrailingNewline) {
  auto v = parse_json_text(R"({"a":1,"b":[true,null],"c":{},"d":[],"e":{"x":"y"}})");
  ASSERT_TRUE(v.has_value());
  // Empty containers stay on one line as {} and [], while one with members puts each of them on
  // its own line.
  EXPECT_EQ(json_to_pretty(*v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(json_to_pretty(Json::array()), "[]");
  EXPECT_EQ(json_to_pretty(Json(1.0)), "1.0");
}

TEST(JsonReader, KeepsNumberKindsAndOrder) {
  // An integer form needs a whole number that fits 64 bits. big is 2^64, one past the largest
  // unsigned value, and becomes a double here, which rounds without an error; nz becomes a double
  // to keep its sign.
  auto v = parse_json_text(R"({"z":1,"a":-1,"f":1.0,"e":1e2,"big":18446744073709551616,"nz":-0})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_TRUE((*v)["nz"].is_number_float());
  EXPECT_EQ(json_to_compact(*v),
            R"({"z":1,"a":-1,"f":1.0,"e":100.0,"big":1.8446744073709552e19,"nz":-0.0})");
}

TEST(JsonReader, RepeatedKeyKeepsFirstPlaceAndLaterValue) {
  auto v = parse_json_text(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json_to_compact(*v), R"({"a":3,"b":2})");
}

TEST(JsonReader, DecodesEscapes) {
  // The two escapes d83d and ude00 are a surrogate pair for one character, U+1F600. They must
  // become its four UTF-8 bytes F0 9F 98 80, not three bytes for each half.
  auto v = parse_json_text(R"(["\u00e9\ud83d\ude00\/\n"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
}

TEST(JsonReader, LimitsNestingTo127Levels) {
  EXPECT_TRUE(parse_json_text(std::string(127, '[') + std::string(127, ']')).has_value());
  auto deep = parse_json_text(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.has_value());
  // Column 128 is the bracket that would open level 128, so the reader stops there and does not go
  // on to the end of the text.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ACallerMayNameItsOwnNestingLimit) {
  EXPECT_TRUE(parse_json_text(std::string(128, '[') + std::string(128, ']'), 128).has_value());
  // The object counts as a level too: it opens level 1, so the 128th bracket would be level 129.
  // The five characters before the brackets put it at column 5 + 128 = 133.
  auto deep = parse_json_text("{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", 128);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 133");
  // The limit is per reading: a refused text leaves no depth behind for the next.
  EXPECT_TRUE(parse_json_text("[[1]]", 2).has_value());
  EXPECT_EQ(parse_json_text("[[[1]]]", 2).error(), "recursion limit exceeded at line 1 column 3");
}

struct SyntaxCase {
  std::string_view name;
  std::string_view text;
  std::string_view error;
};

class JsonSyntaxErrors : public testing::TestWithParam<SyntaxCase> {};

// The whole message is compared, so both the wording and the position are fixed.
TEST_P(JsonSyntaxErrors, ReportsTextAndPosition) {
  auto v = parse_json_text(GetParam().text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSyntaxErrors,
    testing::Values(
        SyntaxCase{"eof_in_object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"eof_in_list", "[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trailing_comma_list", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"trailing_comma_object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"missing_list_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"missing_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"bad_literal", "nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"wrong_literal", "trux", "expected ident at line 1 column 4"},
        SyntaxCase{"no_value", "]", "expected value at line 1 column 1"},
        SyntaxCase{"leading_zero", "01", "invalid number at line 1 column 2"},
        SyntaxCase{"bare_minus", "-x", "invalid number at line 1 column 2"},
        SyntaxCase{"fraction_without_digits", "1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"number_too_large", "1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"trailing_characters", "1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"second_line", "[\n  1,\n  x]", "expected value at line 3 column 3"},
        SyntaxCase{"unterminated_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"control_character", "\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
        SyntaxCase{"bad_escape", R"("\x")", "invalid escape at line 1 column 3"},
        SyntaxCase{"lone_surrogate", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- scanning without building values ----

// The scan refuses exactly what the reader refuses, so that a record passed on as text is one
// the reader would have read.
struct ScanCase {
  std::string_view name;
  // This is a std::string, unlike in the tables above, because some cases are put together at run
  // time and a view of such a temporary would dangle.
  std::string text;
};
class ScanAcceptance : public testing::TestWithParam<ScanCase> {};
TEST_P(ScanAcceptance, RefusesWhatTheReaderRefuses) {
  const std::string& text = GetParam().text;
  // Acceptance alone is compared. The pointers are the same for every case, and a text that has
  // nothing at them, such as the bare nested arrays of deep_enough, must still be accepted if the
  // reader takes it.
  EXPECT_EQ(json_scan(text, "/data", {"/next"}).has_value(), parse_json_text(text).has_value()) << text;
}
// long_whole_part is 400 nines, which is past a double's range without any exponent, so a range
// check that looks at the exponent alone would part from the reader. too_deep and deep_enough
// stand on either side of the reader's usual limit of 127 levels.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanAcceptance,
    testing::Values(ScanCase{"plain", R"({"data":[{"a":1.5,"b":"x","c":[true,null]}],"next":"n"})"},
                    ScanCase{"escapes", R"({"data":["\u00e9\n\"\\", "\ud83d\ude00"]})"},
                    ScanCase{"lone_surrogate", R"({"data":["\ud800"]})"},
                    ScanCase{"bad_escape", R"({"data":["\q"]})"},
                    ScanCase{"control_character", "{\"data\":[\"a\tb\"]}"},
                    ScanCase{"leading_zero", R"({"data":[012]})"},
                    ScanCase{"negative_fraction", R"({"data":[-0.25, -7]})"},
                    ScanCase{"bare_fraction_point", R"({"data":[1.]})"},
                    ScanCase{"exponent", R"({"data":[1e5, 2.5E-3]})"},
                    ScanCase{"out_of_range", R"({"data":[1e400]})"},
                    ScanCase{"long_whole_part", "{\"data\":[" + std::string(400, '9') + "]}"},
                    ScanCase{"trailing_comma", R"({"data":[1,]})"},
                    ScanCase{"trailing_text", R"({"data":[]} x)"},
                    ScanCase{"too_deep", std::string(200, '[') + std::string(200, ']')},
                    ScanCase{"deep_enough", std::string(100, '[') + std::string(100, ']')},
                    ScanCase{"unquoted_key", R"({data:[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonScan, FindsRecordsAndLookupsAsTheirText) {
  const std::string text = R"({"meta":{"total":"7","a/b":1},"data":[ {"id":1} , 2,"s" ],"next":null})";
  // In a JSON Pointer a slash separates steps, so the key a/b is written a~1b. Results come back
  // in the order of the lookups, and one that is not found keeps its place as nullopt.
  auto scan = json_scan(text, "/data", {"/meta/total", "/meta/a~1b", "/next", "/missing", "/data/0/id"});
  ASSERT_TRUE(scan);
  // Records are views without the blanks around them, so text is held in a variable that outlives
  // scan. Strings keep their quotes, which is how "s" stays apart from a bare word.
  EXPECT_EQ(scan->records, (std::vector<std::string_view>{R"({"id":1})", "2", R"("s")"}));
  ASSERT_EQ(scan->found.size(), 5u);
  EXPECT_EQ(scan->found[0], R"("7")");
  EXPECT_EQ(scan->found[1], "1");
  // A member that is present with the value null is found, as the text null; nullopt is kept for
  // one that was not found.
  EXPECT_EQ(scan->found[2], "null");
  EXPECT_EQ(scan->found[3], std::nullopt);
  EXPECT_EQ(scan->found[4], std::nullopt);  // below the records: not looked for
  EXPECT_FALSE(scan->repeated_key);

  // An object at the pointer is one record when it has members; an empty one is none.
  EXPECT_EQ(json_scan(R"({"data":{"id":1}})", "/data", {})->records.size(), 1u);
  EXPECT_TRUE(json_scan(R"({"data":{}})", "/data", {})->records.empty());
  // Without a pointer to the records there are none, even if the document itself is an array.
  EXPECT_TRUE(json_scan(R"([1,2])", std::nullopt, {})->records.empty());
  // A repeated key anywhere is reported: the text would not read as the value.
  EXPECT_TRUE(json_scan(R"({"data":[{"id":1,"x":{"k":1,"k":2}}]})", "/data", {})->repeated_key);

  std::string compact;
  // Blanks go away between tokens but stay inside strings. The escaped quote after c must not
  // count as the end of its string, or the blank before d would be lost.
  append_json_without_space(compact, "{ \"a b\" :\n\t[1, \"c\\\" d\" ] }");
  EXPECT_EQ(compact, R"({"a b":[1,"c\" d"]})");
}

// Heap bytes in use, mapped blocks included.
std::size_t json_test_heap_in_use() {
  // glibc counts blocks it maps on their own, as it does for large requests, in hblkhd and not in
  // uordblks. Without that field the memory of the 4 MiB string could be missed.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The bound holds for the shapes that cost most per byte once parsed, by both readers: small
// numbers, empty containers and strings, members with short or long keys, nesting, escapes
// that shrink, and long texts.
TEST(JsonTextMemoryBound, BoundsWhatEitherReaderBuilds) {
  // Adds items with commas until the text reaches 2^18 bytes, then one more item without a comma,
  // since a trailing comma would be refused.
  const auto repeat = [](std::string_view open, std::string_view item, std::string_view close) {
    std::string text(open);
    while (text.size() < (1u << 18)) {
      text += item;
      text += ',';
    }
    text += item;
    text += close;
    return text;
  };
  struct Shape {
    std::string_view name;
    std::string text;
  };
  // short_members repeats one key, so little of it is left after parsing; distinct_members is the
  // shape where the members are all kept and long keys need memory of their own.
  const std::vector<Shape> shapes = {
      {"numbers", repeat("[", "0", "]")},
      {"empty_arrays", repeat("[", "[]", "]")},
      {"empty_objects", repeat("[", "{}", "]")},
      {"empty_strings", repeat("[", R"("")", "]")},
      {"short_members", repeat("{", R"("a":0)", "}")},
      {"distinct_members", [] {
         std::string text = "{";
         // Few enough members that the ordered object's linear look-ups stay quick.
         for (int i = 0; i < 4000; ++i) text += "\"key-of-more-than-15-" + std::to_string(i) + "\":[1],";
         return text + "\"end\":0}";
       }()},
      {"nested", std::string(100, '[') + std::string(100, ']')},
      {"escapes", "[\"" + [] {
         // Six characters of text, backslash u0041, become the single letter A, so here the value
         // is smaller than its text.
         std::string s;
         while (s.size() < (1u << 18)) s += "\\u0041";
         return s;
       }() + "\"]"},
      {"long_strings", repeat("[", "\"" + std::string(40, 'x') + "\"", "]")},
      {"one_long_string", "{\"content\":\"" + std::string(4u << 20, 'y') + "\"}"},
  };
  for (const Shape& shape : shapes) {
    const std::uint64_t bound = json_text_memory_bound(shape.text);
    {
      // The text and the bound exist before this reading, so the difference is what the parsed
      // value holds. The value is still alive when the heap is read again, and the block frees it
      // before the other reader is measured. A higher peak during parsing would not show.
      const std::size_t before = json_test_heap_in_use();
      auto ours = parse_json_text(shape.text);
      ASSERT_TRUE(ours) << shape.name << ": " << ours.error();
      EXPECT_LE(json_test_heap_in_use() - before, bound) << shape.name << " (parse_json_text)";
    }
    {
      const std::size_t before = json_test_heap_in_use();
      // With false as the third argument nlohmann's parser does not throw; it returns a discarded
      // value, which the next line checks.
      Json theirs = Json::parse(shape.text, nullptr, false);
      ASSERT_FALSE(theirs.is_discarded()) << shape.name;
      EXPECT_LE(json_test_heap_in_use() - before, bound) << shape.name << " (nlohmann)";
    }
  }
  // A text of small values is bounded far above its size, one long text near it.
  EXPECT_GT(json_text_memory_bound(shapes[0].text), 10 * shapes[0].text.size());
  // This needs one_long_string to stay last in shapes, as the line before needs numbers to stay
  // first.
  EXPECT_LT(json_text_memory_bound(shapes.back().text), 4 * shapes.back().text.size());
  // The bound works on the text alone, so one that would not parse gets a value above zero as
  // well.
  EXPECT_GT(json_text_memory_bound("{"), 0u);
}

}  // namespace
}  // namespace sorbel
