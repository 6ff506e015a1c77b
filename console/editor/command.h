#pragma once
// What every command of the web editor's command bridge is given, and the one way commands read
// their arguments from the request body.

#include <optional>
#include <string>
#include <string_view>

#include "console/editor/state.h"
#include "console/server/response.h"
#include "engine/base/json/value.h"
#include "engine/records/audit_log.h"

namespace sorbel {

// One call of a bridge command. Everything is borrowed for the length of the call.
struct EditorCommandCall {
  WebEditorState& state;
  const ConsoleIdentity& caller;  // the signed-in identity; "local" (an admin) in open mode
  std::string_view body;          // the raw request body, possibly empty
};

// A command: reads its arguments itself (only commands that take any parse the body) and
// always answers; a failure is an answer with its status, never an exception by design.
using EditorCommandHandler = ConsoleResponse (*)(const EditorCommandCall& call);

// The request body as one JSON value; an empty body, or one that does not parse, is JSON null,
// so a bad body makes every argument absent rather than failing the call.
Json editor_command_args(std::string_view body);

// The member `key` of the top-level object when it is a JSON string; absent when the arguments
// are not an object or the member is missing or of another type.
std::optional<std::string> editor_text_arg(const Json& args, std::string_view key);

// The member `key` of the top-level object whatever its type; JSON null when absent.
Json editor_member_arg(const Json& args, std::string_view key);

}  // namespace sorbel
