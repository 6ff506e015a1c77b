#pragma once
// The administrators' changes to who may use the console: POST and DELETE /api/admin/users,
// POST /api/admin/keys and POST /api/admin/keys/revoke. The gate has checked the admin role and
// written the audit line; a token or key is shown only in the answer that issues it and never
// appears in an error.

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

ConsoleResponse add_account_route(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse remove_account_route(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse add_api_key_route(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse revoke_api_key_route(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
