#pragma once
// The two OIDC sign-in paths as the public routes hand them on.

#include <string_view>

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

bool is_oidc_route_path(std::string_view path);
ConsoleResponse answer_oidc_public_route(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
