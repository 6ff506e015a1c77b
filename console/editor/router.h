#pragma once
// The web editor's router: every request the editor's server reads, except its streamed run,
// is decided and answered here (origin block, probes, sign-in, authentication, roles, audit,
// then the command bridge, the file API, source inspection or the front-end files).

#include "console/editor/state.h"
#include "console/server/request.h"
#include "console/server/response.h"

namespace sorbel {

// Keeps no state between requests and takes no lock of its own; safe on any number of
// connection threads at once. Never fails: every outcome is an answer, and a command that
// ends abnormally becomes 500 "command '{name}' failed unexpectedly".
ConsoleResponse route_web_request(const ConsoleRequest& request, WebEditorState& state);

}  // namespace sorbel
