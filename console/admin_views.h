#pragma once
// The administrators' listings of who may use the console: GET /api/admin/users (accounts by
// label, role) and GET /api/admin/keys (API keys with their state). Neither answer carries a
// token hash or a key hash.

#include "console/console_request.h"
#include "console/console_response.h"
#include "console/console_server_state.h"

namespace sorbel {

ConsoleResponse admin_users_view(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse admin_keys_view(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
