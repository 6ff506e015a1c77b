#pragma once
// The console's public routes: the probes, the setup page and claim, and token sign-in. The
// two OIDC paths are handed to `handle_oidc_route`.

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

ConsoleResponse handle_public_route(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
