/*
 * Answers each editor command with a 404 that names it; the editor state, caller label and body
 * play no part.
 */
#include "console/editor_command_bridge.h"

#include <fmt/format.h>

namespace sorbel {

ConsoleResponse dispatch_editor_command(WebEditorState& state, std::string_view caller_label,
                                        std::string_view command, std::string_view body) {
  (void)state;
  (void)caller_label;
  (void)body;
  return answer_json_error("404 Not Found", fmt::format("unknown command: {}", command));
}

}  // namespace sorbel
