#include "console/editor/command.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"

namespace sorbel {

Json editor_command_args(std::string_view body) {
  // The system's reader has a nesting limit of 128 levels, so a body of nested brackets cannot
  // exhaust the connection thread's stack.
  auto parsed = parse_json_text(body, 128);
  return parsed ? std::move(*parsed) : Json();
}

std::optional<std::string> editor_text_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json editor_member_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return Json();
  auto it = args.find(key);
  return it == args.end() ? Json() : *it;
}

}  // namespace sorbel
