// The MCP server's line framing (mcp/rpc_lines.h) under sanitizers, with a stand-in method
// handler that echoes what reached it. Properties checked besides "no crash":
// - a line that is not UTF-8 stops the loop and gets no reply;
// - blank lines, notifications and values that are not objects get no reply;
// - a line that does not read gets exactly the -32700 reply with id null, its message a
//   "parse error: " text ending in its position;
// - every request gets one reply on one line that reads back, with "jsonrpc" "2.0", the
//   request's own id, and the method name and params the request carried.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "mcp/rpc_lines.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 20> kMcpLineTokens = {
    R"("id":)", R"("method":)", R"("params":)", "null", "1e2", "-0", "1.0", R"("a-1")",
    "\"\\u0000\"", "\"\\ud800\"", "[[[[", "}}}}", "\r", "\xC2\xA0", "\xEF\xBB\xBF", "\xE2\x80\xA8",
    R"("fail")", R"({"id":1})", ",", "\xFF"};

std::vector<std::string> mcp_line_seeds() {
  return {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
      R"({"id":"a-1","method":"ping"})",
      R"({"id":1e2,"method":"tools/call","params":{"name":"x","arguments":[1,{"k":null}]}})",
      R"({"id":[1,{"x":2}],"method":"fail"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"([{"id":1,"method":"ping"}])",
      "   {\"id\":null}\r",
      "{\"id\":1,\"id\":2,\"method\":5}",
  };
}

sorbel::mcp::MethodOutcome echo_method(std::string_view method, const Json& params) {
  if (method == "fail") return std::unexpected(sorbel::mcp::RpcError{-32601, "method not found: fail"});
  Json result = Json::object();
  result["method"] = std::string(method);
  result["params"] = params;
  return JsonValue(std::move(result));
}

std::optional<std::string> check_mcp_line(std::string_view input, FuzzReport& report) {
  // Lines come to answer_line without their "\n".
  std::string line(input.substr(0, input.find('\n')));
  auto answer = sorbel::mcp::answer_line(line, echo_method);
  if (!is_valid_utf8(line)) {
    if (!answer.stop || answer.reply) return std::string("a line that is not UTF-8 did not stop the loop quietly");
    return std::nullopt;
  }
  if (answer.stop) return std::string("a UTF-8 line stopped the loop");
  std::string_view text = line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  text = trim_unicode(text);
  std::optional<Json> request;
  std::optional<std::string> parse_error;
  if (!text.empty()) {
    auto parsed = parse_json_text(text, 128);
    if (parsed) request = std::move(*parsed);
    else parse_error = parsed.error();
  }
  const bool is_request = request && request->is_object() && request->contains("id") && !(*request)["id"].is_null();
  const bool owes_reply = parse_error || is_request;
  if (!owes_reply) {
    if (answer.reply) return "a line that is no request got a reply: " + *answer.reply;
    return std::nullopt;
  }
  if (!answer.reply) return std::string("a request got no reply");
  if (answer.reply->find('\n') != std::string::npos) return std::string("a reply spans several lines");
  if (!is_valid_utf8(*answer.reply)) return std::string("a reply is not UTF-8");
  auto reply = parse_json_text(*answer.reply);
  if (!reply) return "a reply does not read: " + reply.error();
  if ((*reply)["jsonrpc"] != "2.0") return std::string("a reply without jsonrpc 2.0");
  if (parse_error) {
    report.error_text(*parse_error);
    const Json expected = Json::object({{"code", -32700}, {"message", "parse error: " + *parse_error}});
    if (!(*reply)["id"].is_null() || (*reply)["error"] != expected) return "wrong parse error reply: " + *answer.reply;
    return std::nullopt;
  }
  if (json_to_compact((*reply)["id"]) != json_to_compact((*request)["id"])) return "the id changed: " + *answer.reply;
  auto method = request->find("method");
  const std::string method_name = method != request->end() && method->is_string() ? method->get<std::string>() : "";
  if (method_name == "fail") {
    if ((*reply)["error"]["code"] != -32601) return "the handler's error was not written: " + *answer.reply;
    return std::nullopt;
  }
  const Json& result = (*reply)["result"];
  auto params = request->find("params");
  const Json sent_params = params != request->end() ? *params : Json(nullptr);
  if (result["method"] != method_name || json_to_compact(result["params"]) != json_to_compact(sent_params))
    return "the handler did not get what the request carried: " + *answer.reply;
  return std::nullopt;
}

}  // namespace

const FuzzTarget& mcp_lines_fuzz_target() {
  static const FuzzTarget target{"mcp_lines", mcp_line_seeds, kMcpLineTokens, check_mcp_line};
  return target;
}

}  // namespace sorbel::fuzz
