#pragma once
// The console's public routes: the probes, the setup page and claim, and token sign-in. The
// two OIDC paths are handed to `handle_oidc_route`.

#include "console/console_request.h"
#include "console/console_response.h"
#include "console/console_server_state.h"

namespace sorbel {

ConsoleResponse handle_public_route(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
