/*
 * Matches the two sign-in paths exactly, so a trailing slash makes no match, and forwards requests
 * to the OIDC handler.
 */
#include "console/identity/public_oidc_dispatch.h"

#include "console/identity/oidc_routes.h"

namespace sorbel {

bool is_oidc_route_path(std::string_view path) {
  return path == "/auth/oidc/login" || path == "/auth/oidc/callback";
}

ConsoleResponse answer_oidc_public_route(const ConsoleRequest& request, ConsoleServerState& state) {
  return handle_oidc_route(request, state);
}

}  // namespace sorbel
