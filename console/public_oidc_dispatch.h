#pragma once
// The two OIDC sign-in paths as the public routes hand them on.

#include <string_view>

#include "console/console_request.h"
#include "console/console_response.h"
#include "console/console_server_state.h"

namespace sorbel {

bool is_oidc_route_path(std::string_view path);
ConsoleResponse answer_oidc_public_route(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
