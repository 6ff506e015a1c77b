#pragma once
// The web editor's command endpoint, POST /api/cmd/{name}: picks a command by its exact name
// and answers one complete JSON value, or {"error": message}.

#include <string_view>

#include "console/editor/state.h"
#include "console/server/response.h"

namespace sorbel {

// `command` is the path's rest after "/api/cmd/", undecoded, possibly empty; `body` the raw
// request body. The name is compared byte for byte with the command table (case counts, nothing
// trimmed or decoded); a name of no command answers 404 {"error": "unknown command: {name}"}.
// Always answers; the bridge keeps nothing between calls and takes no lock itself. A command
// that throws is the caller's to catch (the router answers 500 for it).
ConsoleResponse dispatch_editor_command(WebEditorState& state, const ConsoleIdentity& caller,
                                        std::string_view command, std::string_view body);

}  // namespace sorbel
