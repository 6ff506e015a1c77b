#include "mcp/rpc_lines.h"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel::mcp {
namespace {

// The protocol allows one more level than the engine's own reader.
constexpr int kMaxRequestNesting = 128;

std::string rpc_error_reply(const Json& id, std::int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return json_to_compact(reply);
}

std::string rpc_result_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return json_to_compact(reply);
}

// The same reply around a result given as compact text: the members in the same order, so a
// fixed result reads exactly as the built one would.
std::string rpc_fixed_result_reply(const Json& id, const std::string& result_text) {
  std::string reply = R"({"jsonrpc":"2.0","id":)";
  reply += json_to_compact(id);
  reply += R"(,"result":)";
  reply += result_text;
  reply += '}';
  return reply;
}

}  // namespace

std::string overlong_line_reply() {
  return rpc_error_reply(Json(nullptr), kParseError,
                         fmt::format("parse error: line longer than {} bytes", kMaxLineBytes));
}

LineAnswer answer_line(std::string_view line, MethodHandler handler, FixedResultLookup fixed) {
  if (!is_valid_utf8(line)) return {.stop = true};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view text = trim_unicode(line);
  if (text.empty()) return {};
  auto message = parse_json_text(text, kMaxRequestNesting);
  if (!message) return {.reply = rpc_error_reply(Json(nullptr), kParseError, "parse error: " + message.error())};
  if (!message->is_object()) return {};
  auto id = message->find("id");
  if (id == message->end() || id->is_null()) return {};
  std::string_view method;
  if (auto m = message->find("method"); m != message->end() && m->is_string())
    method = m->get_ref<const std::string&>();
  Json params;
  if (auto p = message->find("params"); p != message->end()) params = std::move(*p);
  if (fixed) {
    if (const std::string* text = fixed(method, params)) return {.reply = rpc_fixed_result_reply(*id, *text)};
  }
  auto outcome = handler(method, params);
  if (!outcome) return {.reply = rpc_error_reply(*id, outcome.error().code, outcome.error().message)};
  return {.reply = rpc_result_reply(*id, std::move(*outcome.value()))};
}

}  // namespace sorbel::mcp
