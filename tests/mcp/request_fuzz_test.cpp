// Seeded mutations of valid requests sent to a real sorbel-mcp in one session: the server must
// neither crash nor stop early, and must write exactly one reply per request, in order, each
// carrying its request's id (null for a line that does not parse). The seed makes every run
// send the same inputs, so a failure comes back the same way.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "tests/fuzz/fuzz_mutator.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp_test {
namespace {

// Only methods without effects: the session runs real tool handlers.
std::vector<std::string> request_seeds() {
  return {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":"t","method":"tools/list","params":{}})",
      R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"sorbel://pipeline-format"}})",
      R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})",
      R"({"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"generate_pipeline","arguments":{"goal":"load csv"}}})",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"list_components","arguments":{"kind":"source","query":"csv"}}})",
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_component_schema","arguments":{"componentId":"src.csv"}}})",
      R"({"jsonrpc":"2.0","id":[10],"method":"tools/call","params":{"name":"no_such_tool","arguments":null}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
  };
}

constexpr std::array<std::string_view, 16> kRequestTokens = {
    R"("id":)", R"("method":)", R"("params":)", "null", "1e2", "-0", "\"\\u0000\"", "\"\\ud800\"",
    "[[[[", "}}}}", R"("tools/call")", R"("ping")", R"("name":)", R"("arguments":)", ",", "\xEF\xBB\xBF"};

// How many replies the server owes for one line, and the id it must echo.
std::optional<std::string> expected_reply_id(std::string_view line) {
  std::string_view text = trim_unicode(line);
  if (text.empty()) return std::nullopt;
  auto value = parse_json_text(text, 128);
  if (!value) return std::string("null");
  if (!value->is_object()) return std::nullopt;
  auto id = value->find("id");
  if (id == value->end() || id->is_null()) return std::nullopt;
  return json_to_compact(*id);
}

TEST(McpRequestFuzz, OneReplyPerRequestAndNoCrash) {
  const auto seeds = request_seeds();
  fuzz::FuzzRandom random(20261218);
  std::string input;
  std::vector<std::string> expected_ids;
  for (int i = 0; i < 3000; ++i) {
    std::string line = seeds[random.below(seeds.size())];
    if (i >= static_cast<int>(seeds.size())) line = fuzz::mutate_input(line, seeds, kRequestTokens, random, 4096);
    // One message per line, and UTF-8 (a line that is not ends the session by design).
    for (char& c : line)
      if (c == '\n') c = ' ';
    line = utf8_lossy(line);
    if (auto id = expected_reply_id(line)) expected_ids.push_back(*id);
    input += line;
    input += '\n';
  }
  e2e::TempDir dir;
  auto r = run_mcp_server(input, dir.path(), {{"SORBEL_DUCKDB_BIN", e2e::duckdb_bin().string()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto replies = e2e::lines_of(r.out);
  ASSERT_EQ(replies.size(), expected_ids.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto reply = parse_json_text(replies[i]);
    ASSERT_TRUE(reply) << replies[i];
    ASSERT_TRUE(reply->is_object()) << replies[i];
    EXPECT_EQ((*reply)["jsonrpc"], "2.0");
    EXPECT_EQ(json_to_compact((*reply)["id"]), expected_ids[i]) << replies[i];
    EXPECT_NE(reply->contains("result"), reply->contains("error")) << replies[i];
  }
}

}  // namespace
}  // namespace sorbel::mcp_test
