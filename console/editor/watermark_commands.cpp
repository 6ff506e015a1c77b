/*
 * Lists, sets and clears the watermarks of a pipeline's nodes in the workspace. Each command reads
 * its arguments from the body, refuses missing names with a 400 and leaves the storing to the
 * watermark functions. Setting has two forms, chosen by the request's kind: a snapshot number
 * parsed here, or an incremental value passed on as text.
 */
#include "console/editor/watermark_commands.h"

#include <charconv>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/incremental/watermarks.h"

namespace sorbel {

std::optional<std::uint64_t> parse_snapshot_value(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is removed first: "+42" gives 42, while
  // "++42" fails the digit check and a lone "+" is left empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, this catches overflow: 18446744073709551615 is the largest value
  // accepted, and one more gives nothing instead of a wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ConsoleResponse editor_watermark_list(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  auto pipeline = editor_text_arg(args, "pipelineName");
  if (!pipeline) return answer_json_error("400 Bad Request", "missing pipelineName");
  try {
    return answer_json(watermark_entries_to_value(list_watermarks(call.state.workspace, *pipeline)));
  } catch (const std::exception&) {
    // A listing that throws is answered as an empty list, so the caller cannot tell it from a
    // pipeline without watermarks.
    return answer_json(Json::array());
  }
}

ConsoleResponse editor_watermark_set(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  auto pipeline = editor_text_arg(args, "pipelineName");
  auto node = editor_text_arg(args, "nodeId");
  if (!pipeline || !node) return answer_json_error("400 Bad Request", "missing pipelineName or nodeId");
  // Not checked yet, because the message for a missing value depends on the kind handled below.
  auto value = editor_text_arg(args, "value");
  Result<void> set;
  // Only the exact text "snapshot" selects this branch. A missing or different kind is treated as
  // incremental, where the value is kept as text and the value type may be absent.
  if (editor_text_arg(args, "kind") == "snapshot") {
    auto snapshot = value ? parse_snapshot_value(*value) : std::nullopt;
    if (!snapshot) return answer_json_error("400 Bad Request", "snapshot value must be a number");
    set = set_snapshot_watermark(call.state.workspace, *pipeline, *node, *snapshot);
  } else {
    if (!value) return answer_json_error("400 Bad Request", "missing value");
    set = set_incremental_watermark(call.state.workspace, *pipeline, *node, *value,
                                    editor_text_arg(args, "valueType"));
  }
  // Both forms leave their outcome in the same result, so a refusal from either one is answered
  // here with its own message.
  if (!set) return answer_json_error("400 Bad Request", set.error().message());
  return answer_json(Json{{"ok", true}});
}

ConsoleResponse editor_watermark_clear(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  auto pipeline = editor_text_arg(args, "pipelineName");
  auto node = editor_text_arg(args, "nodeId");
  if (!pipeline || !node) return answer_json_error("400 Bad Request", "missing pipelineName or nodeId");
  if (auto cleared = clear_watermark(call.state.workspace, *pipeline, *node); !cleared)
    return answer_json_error("400 Bad Request", cleared.error().message());
  return answer_json(Json{{"ok", true}});
}

}  // namespace sorbel
