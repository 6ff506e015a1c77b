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
