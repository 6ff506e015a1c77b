// The method results: initialize, the resources and the prompt, read in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/doc/catalog.h"
#include "mcp/methods.h"
#include "mcp/rpc_lines.h"

namespace sorbel::mcp {
namespace {

// The parse result is dereferenced unchecked, so `text` has to be valid JSON. The text "null" is
// valid and gives a null value, which is what result_of passes when a test names no params.
Json params_of(std::string_view text) { return *parse_json_text(text); }

// A method that fails is recorded by EXPECT_TRUE with its message, and the caller then gets a null
// Json, so the test goes on and its later comparisons fail too.
Json result_of(std::string_view method, std::string_view params = "null") {
  auto outcome = handle_method(method, params_of(params));
  EXPECT_TRUE(outcome.has_value()) << method << ": " << (outcome ? "" : outcome.error().message);
  return outcome ? *outcome.value() : Json();
}

TEST(McpMethods, InitializeIgnoresWhatTheClientAsks) {
  const std::string expected_head =
      R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{},"prompts":{}},)"
      R"("serverInfo":{"name":"sorbel-mcp","version":"0.0.1"},"instructions":")";
  std::string a = json_to_compact(result_of("initialize"));
  std::string b = json_to_compact(result_of("initialize", R"({"protocolVersion":"2099-01-01","capabilities":{"x":1}})"));
  // The expected head stops at the opening quote of the instructions. Their wording is not
  // compared here; only the byte count and the number of line breaks below pin it, so an edit to
  // the text has to update those figures too.
  EXPECT_TRUE(a.starts_with(expected_head)) << a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(kServerInstructions.size(), 957u);
  EXPECT_EQ(std::count(kServerInstructions.begin(), kServerInstructions.end(), '\n'), 6);
  EXPECT_EQ(json_to_compact(result_of("ping", R"({"anything":[1]})")), "{}");
}

TEST(McpMethods, ResourcesListedAndRead) {
  // Resources are advertised, so their template listing is answered, empty.
  EXPECT_EQ(json_to_compact(result_of("resources/templates/list", "{}")), R"({"resourceTemplates":[]})");
  // The cursor is ignored: an unknown one still gives the whole list, with no error and no next
  // page.
  EXPECT_EQ(json_to_compact(result_of("resources/list", R"({"cursor":"abc"})")),
            R"({"resources":[{"uri":"sorbel://catalog","name":"Component catalog","description":"All Sorbel components with property schemas + ports.","mimeType":"application/json"},)"
            R"({"uri":"sorbel://pipeline-format","name":"Pipeline JSON format","description":"The shape of a Sorbel pipeline file.","mimeType":"text/markdown"}]})");
  Json format = result_of("resources/read", R"({"uri":"sorbel://pipeline-format"})");
  const Json& entry = format["contents"][0];
  EXPECT_EQ(entry["uri"], "sorbel://pipeline-format");
  EXPECT_EQ(entry["mimeType"], "text/markdown");
  const std::string text = entry["text"];
  EXPECT_EQ(text.size(), 989u);
  EXPECT_TRUE(text.starts_with("# Sorbel pipeline format"));
  EXPECT_TRUE(text.ends_with("inline real credentials."));
}

TEST(McpMethods, CatalogResourceWritesTheStoredCatalogBack) {
  Json catalog = result_of("resources/read", R"({"uri":"sorbel://catalog"})");
  const Json& entry = catalog["contents"][0];
  EXPECT_EQ(json_to_compact(Json::array({entry["uri"], entry["mimeType"]})), R"(["sorbel://catalog","application/json"])");
  const std::string text = entry["text"];
  // Pretty, and the very document built into the program: nothing lost or reordered.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"1\",\n  \"componentCount\": 417,\n  \"components\": [\n    {\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  // Both sides are parsed first, so the stored text may be laid out differently from the pretty
  // text that the resource returns.
  EXPECT_TRUE(*parse_json_text(text) == *parse_json_text(component_catalog_text()));
}

TEST(McpMethods, GeneratePipelinePrompt) {
  EXPECT_EQ(json_to_compact(result_of("prompts/list")),
            R"({"prompts":[{"name":"generate_pipeline","description":"Generate a Sorbel pipeline from a plain-English goal.",)"
            R"("arguments":[{"name":"goal","description":"What the pipeline should do.","required":true}]}]})");
  // The goal carries `${ENV:X}` and `{}` because both look like placeholders. They have to reach
  // the message literally, neither expanded nor taken as a slot by a formatting call.
  Json got = result_of("prompts/get", R"({"name":"generate_pipeline","arguments":{"goal":"copy ${ENV:X} {} rows"}})");
  ASSERT_EQ(got["messages"].size(), 1u);
  // `contains` is used because `got` is not const: reading the key with [] would insert it as
  // null.
  EXPECT_FALSE(got.contains("description"));
  const Json& message = got["messages"][0];
  EXPECT_EQ(message["role"], "user");
  EXPECT_EQ(message["content"]["type"], "text");
  const std::string text = message["content"]["text"];
  // The prompt ends with the same kServerInstructions that initialize sends, so a change to that
  // constant alters both replies.
  EXPECT_EQ(text, "Build a Sorbel pipeline that: copy ${ENV:X} {} rows\n\nFirst call list_components and "
                  "get_component_schema to choose components and property keys. Then call create_pipeline to "
                  "write and validate it. Keep credentials as ${ENV:KEY} placeholders. " +
                      std::string(kServerInstructions));
}

}  // namespace
// The tool list and the catalog resource are answered from text made once; the reply must be
// byte for byte the one the methods build, whatever the id.
TEST(McpMethods, FixedRepliesEqualTheBuiltOnes) {
  // The ids are a string and two different numbers, so fixed text with an id baked in would fail.
  // The second line also shows that a cursor does not keep tools/list from matching.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":"a-1","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"x"}})",
      R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"sorbel://catalog"}})",
  };
  for (const auto& line : lines) {
    // Without the third argument the reply is built through handle_method alone; with it,
    // fixed_method_result may supply the result text.
    auto built = answer_line(line, handle_method);
    auto fixed = answer_line(line, handle_method, fixed_method_result);
    ASSERT_TRUE(built.reply && fixed.reply) << line;
    EXPECT_EQ(*fixed.reply, *built.reply) << line;
  }
  // A null pointer means that there is no fixed text for the call. Params can decide this: the
  // catalog's address has a text while another known resource, an unknown one and null params have
  // none. The last check keeps a tools/call of list_components apart from tools/list.
  EXPECT_NE(fixed_method_result("tools/list", Json()), nullptr);
  EXPECT_EQ(fixed_method_result("resources/read", params_of(R"({"uri":"sorbel://pipeline-format"})")), nullptr);
  EXPECT_EQ(fixed_method_result("resources/read", params_of(R"({"uri":"sorbel://nothing"})")), nullptr);
  EXPECT_EQ(fixed_method_result("resources/read", Json()), nullptr);
  EXPECT_EQ(fixed_method_result("ping", Json()), nullptr);
  EXPECT_EQ(fixed_method_result("tools/call", params_of(R"({"name":"list_components"})")), nullptr);
}

}  // namespace sorbel::mcp
