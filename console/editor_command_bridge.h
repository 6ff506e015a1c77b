#pragma once
// The web editor's command endpoint, POST /api/cmd/{name}: picks a command by its exact name
// and answers one complete JSON value, or {"error": message}.

#include <string_view>

#include "console/console_response.h"
#include "console/web_editor_state.h"

namespace sorbel {

// `command` is the path's rest after "/api/cmd/", undecoded, possibly empty; `body` the raw
// request body. Always answers. This build serves no editor command yet: every name answers
// 404 {"error": "unknown command: {name}"}.
ConsoleResponse dispatch_editor_command(WebEditorState& state, std::string_view caller_label,
                                        std::string_view command, std::string_view body);

}  // namespace sorbel
