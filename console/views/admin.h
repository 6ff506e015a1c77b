#pragma once
// The administrators' listings of who may use the console: GET /api/admin/users (accounts by
// label, role) and GET /api/admin/keys (API keys with their state). Neither answer carries a
// token hash or a key hash.

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

ConsoleResponse admin_users_view(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse admin_keys_view(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
