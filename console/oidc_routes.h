#pragma once
// GET /auth/oidc/login and GET /auth/oidc/callback: sign-in through the workspace's OpenID
// Connect provider (.sorbel/oidc.json).

#include "console/console_request.h"
#include "console/console_response.h"
#include "console/console_server_state.h"

namespace sorbel {

ConsoleResponse handle_oidc_route(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
