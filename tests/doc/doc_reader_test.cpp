/*
 * Reads pipeline documents from text, from an already parsed JSON value and from a file, and
 * checks either the resulting model or the exact error. The three routes differ in what they
 * report: text errors end with a line and column, value errors have no position, and file errors
 * put the action and path in front. Two tables of cases cover the refusals, and the tests between
 * them cover defaults, record forms and limits. Many inputs are built from one fixed node prefix,
 * so its length is part of the expected column numbers.
 */
#include "engine/doc/doc_reader.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/doc/doc_writer.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

// A node with everything required, to embed in documents below.
constexpr std::string_view kNodeHead = R"({"nodes":[{"id":"a","position":{"x":0,"y":0},"data":{"label":"A",)";

// The prefix ends in a comma inside `data`, so `member` must hold at least one member. The closing
// text ends data, node, node list and document in that order. The prefix is 65 characters long, so
// the member starts at column 66; lengthening the prefix shifts the columns expected in the cases
// that use it.
std::string with_data_member(std::string_view member) {
  return std::string(kNodeHead) + std::string(member) + "}}]}";
}

// The text and the error own their characters because several are joined from temporaries, and a
// view of those would dangle. The name is a view because it comes from literals.
struct TextErrorCase {
  std::string_view name;
  std::string text;
  std::string error;
};

class ReadTextErrors : public testing::TestWithParam<TextErrorCase> {};

// The whole message is compared, position included, so a reader that finds the right fault one
// character later still fails.
TEST_P(ReadTextErrors, GivesTheDocumentedTextAndPosition) {
  auto doc = parse_pipeline_doc(GetParam().text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), GetParam().error);
}

// Shared by the text and value cases, in the order the message lists the types. Each case adds the
// ending for `decimal(p,s)` itself, and the text cases add the position after that.
const std::string kColumnTypes =
    "one of `string`, `int32`, `int64`, `float32`, `float64`, `bool`, `date`, `timestamp`, "
    "`time`, `decimal`, `json`, `binary`, `geometry`";

// The column is where the reader stood when it gave up, often the last character of the offending
// token: in `{"nodes":null}` the null ends at column 13, and a repeated key is reported at its
// closing quote. A missing field is noticed at the closing brace of its record; if several are
// missing, the first required one is named. In a record given as an array, the length in the
// message is the index of the first required element that is absent: `["a"]` lacks the optional
// type at index 1 and fails on the position at index 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTextErrors,
    testing::Values(
        TextErrorCase{"empty_object", "{}", "missing field `nodes` at line 1 column 2"},
        TextErrorCase{"duplicate_nodes", R"({"nodes":[],"nodes":[]})",
                      "duplicate field `nodes` at line 1 column 19"},
        TextErrorCase{"node_without_position", R"({"nodes":[{"id":"a","data":{"label":"A"}}]})",
                      "missing field `position` at line 1 column 41"},
        TextErrorCase{"node_without_position_and_data", R"({"nodes":[{"id":"a"}]})",
                      "missing field `position` at line 1 column 20"},
        TextErrorCase{"format_version_too_large", R"({"formatVersion":4294967296,"nodes":[]})",
                      "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        TextErrorCase{"format_version_float", R"({"formatVersion":1.0,"nodes":[]})",
                      "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        TextErrorCase{"format_version_null", R"({"formatVersion":null,"nodes":[]})",
                      "invalid type: null, expected u32 at line 1 column 21"},
        TextErrorCase{"max_run_seconds_negative", R"({"nodes":[],"maxRunSeconds":-5})",
                      "invalid value: integer `-5`, expected u64 at line 1 column 30"},
        TextErrorCase{"nodes_not_a_list", "{\n  \"nodes\": 5\n}",
                      "invalid type: integer `5`, expected a sequence at line 2 column 12"},
        TextErrorCase{"nodes_null", R"({"nodes":null})",
                      "invalid type: null, expected a sequence at line 1 column 13"},
        TextErrorCase{"edges_map", R"({"nodes":[],"edges":{}})",
                      "invalid type: map, expected a sequence at line 1 column 20"},
        TextErrorCase{"node_is_string", R"({"nodes":["x"]})",
                      "invalid type: string \"x\", expected struct PipelineNode at line 1 column 13"},
        TextErrorCase{"column_type_capitals",
                      with_data_member(R"("schema":[{"name":"c","type":"INT64"}])"),
                      "unknown variant `INT64`, expected " + kColumnTypes +
                          ", or `decimal(p,s)` at line 1 column 101"},
        TextErrorCase{"column_type_decimal_too_wide",
                      with_data_member(R"j("schema":[{"name":"c","type":"decimal(39,2)"}])j"),
                      "`decimal(39,2)`: the precision must be between 1 and 38 at line 1 column 109"},
        TextErrorCase{"column_type_number", with_data_member(R"("schema":[{"name":"c","type":5}])"),
                      "expected value at line 1 column 95"},
        TextErrorCase{"column_type_two_member_object",
                      with_data_member(
                          R"("schema":[{"name":"c","type":{"int64":null,"bool":null}}])"),
                      "expected value at line 1 column 107"},
        TextErrorCase{"column_nullable_null",
                      with_data_member(R"("schema":[{"name":"c","type":"int64","nullable":null}])"),
                      "invalid type: null, expected a boolean at line 1 column 117"},
        TextErrorCase{"column_tags_null",
                      with_data_member(R"("schema":[{"name":"c","type":"int64","tags":null}])"),
                      "invalid type: null, expected a sequence at line 1 column 113"},
        TextErrorCase{"parameter_default_number", R"({"nodes":[],"parameters":{"p":{"default":42}}})",
                      "invalid type: integer `42`, expected a string at line 1 column 43"},
        TextErrorCase{"parameter_enum_numbers", R"({"nodes":[],"parameters":{"p":{"enum":[1,2]}}})",
                      "invalid type: integer `1`, expected a string at line 1 column 40"},
        TextErrorCase{"parameters_null", R"({"nodes":[],"parameters":null})",
                      "invalid type: null, expected a map at line 1 column 29"},
        TextErrorCase{"node_array_too_short", R"({"nodes":[["a"]]})",
                      "invalid length 2, expected struct PipelineNode with 4 elements at line 1 "
                      "column 15"},
        TextErrorCase{"node_array_too_long",
                      R"({"nodes":[["a",null,{"x":1,"y":2},{"label":"L"},5]]})",
                      "trailing characters at line 1 column 49"},
        TextErrorCase{"text_after_document", R"({"nodes":[]} x)",
                      "trailing characters at line 1 column 14"},
        TextErrorCase{"byte_order_mark", "\xEF\xBB\xBF{\"nodes\":[]}",
                      "expected value at line 1 column 1"},
        TextErrorCase{"trailing_comma", R"({"nodes":[],})", "trailing comma at line 1 column 13"},
        TextErrorCase{"unfinished_object", R"({"nodes":[])",
                      "EOF while parsing an object at line 1 column 11"},
        TextErrorCase{"missing_comma", R"({"nodes":[] "edges":[]})",
                      "expected `,` or `}` at line 1 column 13"},
        TextErrorCase{"invalid_utf8_in_string", "{\"nodes\":[{\"id\":\"\xFF\"}]}",
                      "invalid unicode code point at line 1 column 19"},
        TextErrorCase{"empty_text", "", "EOF while parsing a value at line 1 column 0"}),
    [](const auto& i) { return std::string(i.param.name); });

// Nesting counts the document itself as level 1 and includes properties; 127 levels read.
std::string nested_properties(int array_levels) {
  // Document, node list, node and data make four levels, so the arrays start at the fifth and the
  // total is `array_levels` + 4.
  return std::string(kNodeHead) + "\"properties\":" + std::string(array_levels, '[') +
         std::string(array_levels, ']') + "}}]}";
}

TEST(ReadText, AcceptsNesting127LevelsAndRefuses128) {
  // 123 arrays reach level 127, the deepest allowed. One more is refused at its opening bracket:
  // 65 characters of prefix, 13 for the `properties` key and colon, and 124 brackets make column
  // 202.
  EXPECT_TRUE(parse_pipeline_doc(nested_properties(123)).has_value());
  auto doc = parse_pipeline_doc(nested_properties(124));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), "recursion limit exceeded at line 1 column 202");
}

// The 200 levels exceed the nesting limit checked above, so that limit must not apply to members
// the reader skips. Comparing with an empty document shows that the skipped members leave nothing
// in the model.
TEST(ReadText, SkipsUnknownMembersOfAnyDepth) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto doc = parse_pipeline_doc(R"({"name":"x","version":)" + deep + R"(,"nodes":[]})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(*doc, PipelineDoc{});
}

// Null is not treated alike everywhere: for `primaryKey` and `maxRunSeconds` it means absent,
// while the error cases above refuse it for `nullable` and `tags`. A type may also be written as
// an object with a single member whose value is null.
TEST(ReadText, ReadsDefaultsAndTheOneMemberEnumForm) {
  auto doc = parse_pipeline_doc(R"({
    "nodes": [{"id": "a", "position": {"x": 10, "y": 10.0}, "data": {"label": "A",
      "schema": [{"name": "c", "type": {"int64": null}}, {"name": "d", "type": "bool",
                  "nullable": false, "primaryKey": null}]}}],
    "maxRunSeconds": null,
    "parameters": {"p": {}, "q": {"type": "integer"}, "p": {"type": "secret"}}
  })");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const auto& node = doc->nodes.at(0);
  // Coordinates are floating point, so the integer 10 and 10.0 read to the same position.
  EXPECT_EQ(node.position, (Position{10.0, 10.0}));
  EXPECT_FALSE(node.type.has_value());
  ASSERT_TRUE(node.data.schema.has_value());
  EXPECT_EQ(node.data.schema->at(0).type, ColumnType::Int64);
  // A column that does not say is nullable; the second column has to state `false` to differ.
  EXPECT_TRUE(node.data.schema->at(0).nullable);
  EXPECT_FALSE(node.data.schema->at(1).nullable);
  EXPECT_FALSE(node.data.schema->at(1).primaryKey.has_value());
  EXPECT_FALSE(doc->maxRunSeconds.has_value());
  // An absent version reads as 0, not as the newest version.
  EXPECT_EQ(doc->formatVersion, 0u);
  // The later declaration of "p" wins.
  EXPECT_EQ(doc->parameters.at("p").type, ParamType::Secret);
  EXPECT_EQ(doc->parameters.at("q").type, ParamType::Integer);
  EXPECT_FALSE(doc->parameters.at("q").required);
}

// Elements are taken in field order: a node is id, type, position, data, and an edge is id,
// source, target. The null fills the place of the optional type so that the position stays third.
// Optional fields at the end may simply be left off, as in `["L"]` and `["number"]`. Reordering
// the fields of these records would therefore change how such documents read.
TEST(ReadText, ReadsRecordsGivenAsArrays) {
  auto doc = parse_pipeline_doc(
      R"({"nodes":[["a",null,[1,2],["L"]]],"edges":[["e","a","b"]],"parameters":{"p":["number"]}})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->nodes.at(0).id, "a");
  EXPECT_EQ(doc->nodes.at(0).position, (Position{1, 2}));
  EXPECT_EQ(doc->nodes.at(0).data.label, "L");
  EXPECT_EQ(doc->edges.at(0).target, "b");
  EXPECT_EQ(doc->parameters.at("p").type, ParamType::Number);
}

// Properties are free-form, so the reader must not normalize them.
TEST(ReadText, KeepsPropertiesExactly) {
  auto doc = parse_pipeline_doc(
      with_data_member(R"("properties":{"b":5,"a":5.0,"b2":-7,"big":18446744073709551615})"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const Json& props = doc->nodes.at(0).data.properties->get();
  std::vector<std::string> keys;
  for (auto it = props.begin(); it != props.end(); ++it) keys.push_back(it.key());
  // The keys come back in the order written, not sorted; sorting would put `a` first.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b2", "big"}));
  // 5 and 5.0 must stay an integer and a float, or writing the document back would change the
  // user's text.
  EXPECT_TRUE(props["b"].is_number_integer());
  EXPECT_TRUE(props["a"].is_number_float());
  EXPECT_EQ(props["b2"].get<std::int64_t>(), -7);
  // The largest unsigned 64-bit number has no exact double and does not fit a signed integer, so
  // this fails if either is used on the way.
  EXPECT_EQ(props["big"].get<std::uint64_t>(), UINT64_MAX);
}

// The generic JSON parser merges the repeated key before the value reader sees it, and the later
// value wins: the second list has one node, the first has none. Only the text reader sees both
// keys and can refuse them.
TEST(ReadText, DuplicateKeyRefusedFromTextButNotFromValue) {
  const std::string text = R"({"nodes":[],"nodes":[{"id":"a","position":[0,0],"data":["A"]}]})";
  EXPECT_FALSE(parse_pipeline_doc(text).has_value());
  auto value = parse_json_text(text);
  ASSERT_TRUE(value.has_value());
  auto doc = pipeline_doc_from_value(*value);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->nodes.size(), 1u);
}

// Same shape as the text cases, but the expected error has no position, because a parsed value no
// longer knows where it stood in the text.
struct ValueErrorCase {
  std::string_view name;
  std::string json;
  std::string error;
};

class ReadValueErrors : public testing::TestWithParam<ValueErrorCase> {};

// The JSON itself must parse first. Stopping there keeps a malformed case from passing for a
// refusal by the document reader.
TEST_P(ReadValueErrors, GivesTheDocumentedTextWithoutPosition) {
  auto value = parse_json_text(GetParam().json);
  ASSERT_TRUE(value.has_value()) << value.error();
  auto doc = pipeline_doc_from_value(*value);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), GetParam().error);
}

// Some faults are worded differently from the text reader: a column type of 5 is an `invalid type`
// here but `expected value` there, and an array that is too long gives its real length, 5, instead
// of trailing characters. For an array that is too short the number is again the index of the
// first missing required element: in `[]` the version at index 0 may be absent, so the nodes at
// index 1 are what fails, hence length 1. A decimal type is checked for whole numbers and for a
// scale within the precision, each with its own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValueErrors,
    testing::Values(
        ValueErrorCase{"empty_object", "{}", "missing field `nodes`"},
        ValueErrorCase{"empty_array", "[]", "invalid length 1, expected struct PipelineDoc with 6 elements"},
        ValueErrorCase{"string_document", R"("x")",
                       "invalid type: string \"x\", expected struct PipelineDoc"},
        ValueErrorCase{"format_version_float", R"({"formatVersion":1.5,"nodes":[]})",
                       "invalid type: floating point `1.5`, expected u32"},
        ValueErrorCase{"format_version_too_large", R"({"formatVersion":4294967296,"nodes":[]})",
                       "invalid value: integer `4294967296`, expected u32"},
        ValueErrorCase{"column_type_number", with_data_member(R"("schema":[{"name":"c","type":5}])"),
                       "invalid type: integer `5`, expected string or map"},
        ValueErrorCase{"column_type_null", with_data_member(R"("schema":[{"name":"c","type":null}])"),
                       "invalid type: null, expected string or map"},
        ValueErrorCase{"column_type_two_members",
                       with_data_member(
                           R"("schema":[{"name":"c","type":{"int64":null,"bool":null}}])"),
                       "invalid value: map, expected map with a single key"},
        ValueErrorCase{"column_type_capitals",
                       with_data_member(R"("schema":[{"name":"c","type":"INT64"}])"),
                       "unknown variant `INT64`, expected " + kColumnTypes + ", or `decimal(p,s)`"},
        ValueErrorCase{"column_type_decimal_scale_past_precision",
                       with_data_member(R"j("schema":[{"name":"c","type":"decimal(5,6)"}])j"),
                       "`decimal(5,6)`: the scale may not be larger than the precision"},
        ValueErrorCase{"column_type_decimal_not_numbers",
                       with_data_member(R"j("schema":[{"name":"c","type":"decimal(p,s)"}])j"),
                       "`decimal(p,s)`: the precision and scale must be whole numbers, as in decimal(38,2)"},
        ValueErrorCase{"node_array_too_long",
                       R"({"nodes":[["a",null,{"x":1,"y":2},{"label":"L"},5]]})",
                       "invalid length 5, expected fewer elements in array"},
        ValueErrorCase{"node_array_too_short", R"({"nodes":[["a"]]})",
                       "invalid length 2, expected struct PipelineNode with 4 elements"},
        ValueErrorCase{"parameter_type_unknown", R"({"nodes":[],"parameters":{"p":{"type":"int"}}})",
                       "unknown variant `int`, expected one of `string`, `integer`, `number`, "
                       "`boolean`, `date`, `datetime`, `secret`"},
        ValueErrorCase{"edge_without_target", R"({"nodes":[],"edges":[{"id":"e","source":"a"}]})",
                       "missing field `target`"}),
    [](const auto& i) { return std::string(i.param.name); });

// A bare column list is read without a document around it, and the two record forms may be mixed
// in one list. In the array form the third element is `nullable`.
TEST(ReadValue, ReadsColumnListsOnTheirOwn) {
  auto value = parse_json_text(R"([{"name":"a","type":"date","tags":["pii"]},["b","json",false]])");
  ASSERT_TRUE(value.has_value());
  auto columns = columns_from_value(*value);
  ASSERT_TRUE(columns.has_value()) << columns.error();
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ(columns->at(0).tags, std::vector<std::string>{"pii"});
  EXPECT_EQ(columns->at(1).type, ColumnType::Json);
  EXPECT_FALSE(columns->at(1).nullable);
}

// A decimal column's digits: each spelling reads to the same model, which writes back as
// "decimal(p,s)"; a bare decimal stays bare, as documents before the digits have it.
TEST(ReadValue, DecimalColumnsKeepTheirDigitsThroughTextAndValue) {
  // Empty `digits` stands for a bare decimal, which must not be given default digits. `written` is
  // the one spelling the writer uses, whatever the input spelling was.
  struct Case {
    std::string type;
    std::optional<DecimalDigits> digits;
    std::string written;
  };
  // Letter case and the space after the comma do not matter. `numeric(12)` is the same type with
  // its scale left out, which reads as 0 and is then written in full as `decimal(12,0)`.
  const Case cases[] = {
      {"decimal(38,2)", DecimalDigits{38, 2}, "decimal(38,2)"},
      {"DECIMAL(38, 10)", DecimalDigits{38, 10}, "decimal(38,10)"},
      {"numeric(12)", DecimalDigits{12, 0}, "decimal(12,0)"},
      {"decimal", std::nullopt, "decimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string text = R"([{"name":"a","type":")" + c.type + R"("}])";
    auto value = parse_json_text(text);
    ASSERT_TRUE(value.has_value());
    auto from_value = columns_from_value(*value);
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    // The same list is wrapped in a document and read as text, so both readers are held to one
    // expectation for each spelling.
    auto doc = parse_pipeline_doc(with_data_member(R"("schema":)" + text));
    ASSERT_TRUE(doc.has_value()) << doc.error();
    const Column& from_text = doc->nodes.at(0).data.schema->at(0);
    // The cast gives both pointers the type `const Column*`. Without it the braced list would mix
    // `Column*` and `const Column*`, and the loop would not compile.
    for (const Column* column : {static_cast<const Column*>(&from_value->at(0)), &from_text}) {
      EXPECT_EQ(column->type, ColumnType::Decimal);
      EXPECT_EQ(column->decimal, c.digits);
    }
    // The writer states `nullable` even though the input left it out, so the text written is
    // longer than the text read.
    std::string written;
    write_columns_json(*from_value, written);
    EXPECT_EQ(written, R"([{"name":"a","type":")" + c.written + R"(","nullable":true}])");
  }
}

// The mark is dropped by the file reader only; the text reader refuses the same three bytes, as
// the `byte_order_mark` case shows.
TEST(ReadFile, DropsByteOrderMarkAndNamesTheFileInErrors) {
  testing_support::ScratchDir scratch;
  const std::filesystem::path dir = scratch.path();
  auto good = dir / "good.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read. A named stream would have to be closed first.
  std::ofstream(good, std::ios::binary) << "\xEF\xBB\xBF{\"nodes\":[]}\n";
  auto doc = read_pipeline_file(good);
  ASSERT_TRUE(doc.has_value()) << doc.error();

  auto bad = dir / "bad.json";
  std::ofstream(bad, std::ios::binary) << "{}";
  auto refused = read_pipeline_file(bad);
  ASSERT_FALSE(refused.has_value());
  // A fault in the content is introduced by `parse` and the path, and a file that cannot be read
  // by `read` and the path; the text after the path is the text reader's own message, position
  // included.
  EXPECT_EQ(refused.error(), "parse " + bad.string() + ": missing field `nodes` at line 1 column 2");

  auto missing = read_pipeline_file(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  // Only the beginning is compared, since the reason that follows the path is not fixed by this
  // test. `rfind` with start 0 can match at the beginning only, so this is a prefix check.
  EXPECT_EQ(missing.error().rfind("read " + (dir / "missing.json").string() + ": ", 0), 0u)
      << missing.error();

  // A named pipe at the path fails at once instead of waiting for a writer.
  auto pipe = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // reader that opened it in the plain way would hang this test instead of failing it.
  auto piped = read_pipeline_file(pipe);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error(), "read " + pipe.string() + ": not a regular file");
}

}  // namespace
}  // namespace sorbel
