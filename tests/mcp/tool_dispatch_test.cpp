// tools/call: the two protocol errors, how arguments reach a tool, and the result envelope.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/context/process_env.h"
#include "mcp/tools/dispatch.h"
#include "mcp/tools/outcome.h"

namespace sorbel::mcp {
namespace {

struct DispatchErrorCase {
  std::string name;
  std::string params;
  std::string message;
};

class ToolCallRefused : public testing::TestWithParam<DispatchErrorCase> {};

TEST_P(ToolCallRefused, WithInvalidParams) {
  auto outcome = call_tool(*parse_json_text(GetParam().params));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, -32602);
  EXPECT_EQ(outcome.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolCallRefused,
    testing::Values(DispatchErrorCase{"no_params", "null", "missing tool name"},
                    DispatchErrorCase{"params_array", R"(["list_components"])", "missing tool name"},
                    DispatchErrorCase{"arguments_without_name", R"({"arguments":{}})", "missing tool name"},
                    DispatchErrorCase{"numeric_name", R"({"name":5})", "missing tool name"},
                    DispatchErrorCase{"empty_name", R"({"name":""})", "unknown tool: "},
                    DispatchErrorCase{"capitalised_name", R"({"name":"List_Components"})", "unknown tool: List_Components"},
                    DispatchErrorCase{"padded_name", R"({"name":" read_pipeline"})", "unknown tool:  read_pipeline"}),
    [](const auto& info) { return info.param.name; });

// Arguments the published schema does not allow are refused naming the argument, before the
// tool reads them as absent and answers another question than the one asked.
struct ArgumentFaultCase {
  std::string name;
  std::string params;
  std::string text;  // the error text; empty: the tool ran
};

class ToolArgumentsChecked : public testing::TestWithParam<ArgumentFaultCase> {};

TEST_P(ToolArgumentsChecked, AgainstTheSchema) {
  auto outcome = call_tool(*parse_json_text(GetParam().params));
  ASSERT_TRUE(outcome.has_value());
  const Json& envelope = *outcome.value();
  if (GetParam().text.empty()) {
    EXPECT_EQ(envelope["isError"], false) << envelope.dump();
  } else {
    EXPECT_EQ(envelope["isError"], true);
    EXPECT_EQ(envelope["content"][0]["text"], GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolArgumentsChecked,
    testing::Values(
        ArgumentFaultCase{"number_for_a_text", R"({"name":"list_components","arguments":{"query":5}})",
                          "'query' must be a text, got the number 5"},
        ArgumentFaultCase{"text_for_an_integer", R"({"name":"read_run_logs","arguments":{"pipelineName":"p","tail":"5"}})",
                          "'tail' must be an integer, got the text \"5\""},
        ArgumentFaultCase{"fraction_for_an_integer", R"({"name":"read_run_logs","arguments":{"pipelineName":"p","tail":2.5}})",
                          "'tail' must be an integer, got the number 2.5"},
        ArgumentFaultCase{"text_for_a_boolean", R"({"name":"asset_freshness","arguments":{"workspace":".","staleOnly":"yes"}})",
                          "'staleOnly' must be true or false, got the text \"yes\""},
        ArgumentFaultCase{"text_for_an_object", R"({"name":"validate_pipeline","arguments":{"pipeline":"{}"}})",
                          "'pipeline' must be an object, got the text \"{}\""},
        ArgumentFaultCase{"value_outside_the_enum", R"({"name":"list_components","arguments":{"kind":"sorce"}})",
                          "'kind' must be one of source, transform, sink, control, quality, custom, got \"sorce\" - did you mean \"source\"?"},
        ArgumentFaultCase{"item_outside_the_enum", R"({"name":"component_capabilities","arguments":{"supports":["pushdown","chunks"]}})",
                          "'supports' items must be one of customSql, incremental, pushdown, chunking, rejectOutput, artifactIo, connectionRef, credentials, cacheable, writeModes, extensions, got \"chunks\""},
        ArgumentFaultCase{"item_not_a_text", R"({"name":"run_tests","arguments":{"paths":[1]}})",
                          "'paths' items must be texts, got the number 1"},
        ArgumentFaultCase{"arguments_not_an_object", R"({"name":"list_components","arguments":[]})",
                          "arguments must be an object, got an array"},
        ArgumentFaultCase{"null_reads_as_absent", R"({"name":"list_components","arguments":{"kind":null,"query":"csv"}})", ""},
        ArgumentFaultCase{"a_member_the_schema_lacks_is_refused", R"({"name":"list_components","arguments":{"other":1}})",
                          "list_components does not take the argument 'other'; it takes kind, query, workspace"},
        ArgumentFaultCase{"a_misspelt_member_is_named", R"({"name":"list_components","arguments":{"querry":"csv"}})",
                          "list_components does not take the argument 'querry' (did you mean 'query'?); it takes kind, "
                          "query, workspace"}),
    [](const auto& info) { return info.param.name; });

TEST(ToolCall, AFailingToolAnswersAnErrorEnvelope) {
  // This test program has no sorbel-runner beside it, which run_tests reports as its error.
  auto outcome = call_tool(*parse_json_text(R"({"name":"run_tests","arguments":{"workspace":"."}})"));
  ASSERT_TRUE(outcome.has_value());
  Json expected = {{"content", {{{"type", "text"},
                                 {"text", "sorbel-runner not found next to " + current_exe_path()->string() +
                                              ". The MCP server runs the test harness rather than carrying its own "
                                              "copy, so the two cannot disagree about what a case means."}}}},
                   {"isError", true}};
  EXPECT_EQ(json_to_compact(*outcome.value()), json_to_compact(expected));
}

struct EnvelopeCase {
  std::string name;
  ToolOutcome outcome;
  std::string expected;
};

class ToolEnvelope : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(ToolEnvelope, WrapsTheOutcome) {
  EXPECT_EQ(json_to_compact(tool_result_envelope(GetParam().outcome)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolEnvelope,
    testing::Values(
        EnvelopeCase{"empty_object", JsonValue(Json::object()), R"({"content":[{"type":"text","text":"{}"}],"isError":false})"},
        EnvelopeCase{"nested_value_indented_two_spaces", JsonValue(*parse_json_text(R"({"a":[1,{"b":null}],"c":[]})")),
                     R"({"content":[{"type":"text","text":"{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": []\n}"}],"isError":false})"},
        EnvelopeCase{"string_value_is_quoted", JsonValue(Json("x")), R"({"content":[{"type":"text","text":"\"x\""}],"isError":false})"},
        EnvelopeCase{"error_text_unchanged", std::unexpected(std::string("missing 'workspace'")),
                     R"({"content":[{"type":"text","text":"missing 'workspace'"}],"isError":true})"},
        EnvelopeCase{"error_text_not_json_quoted", std::unexpected(std::string("a \"b\"\nc")),
                     R"({"content":[{"type":"text","text":"a \"b\"\nc"}],"isError":true})"}),
    [](const auto& info) { return info.param.name; });

ToolOutcome tool_that_throws(const Json&) { throw std::runtime_error("index 7 out of range"); }
ToolOutcome tool_that_throws_anything(const Json&) { throw 42; }
ToolOutcome tool_echoing_arguments(const Json& arguments) { return JsonValue(arguments); }

TEST(ToolCall, AThrowingToolBecomesAnInternalErrorText) {
  auto a = run_tool_handler(tool_that_throws, Json::object());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "internal error: index 7 out of range");
  auto b = run_tool_handler(tool_that_throws_anything, Json::object());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "internal error: unknown fault");
  auto c = run_tool_handler(tool_echoing_arguments, Json::array({1, 2}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(json_to_compact(*c.value()), "[1,2]");
}

}  // namespace
}  // namespace sorbel::mcp
