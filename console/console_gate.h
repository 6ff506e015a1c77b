#pragma once
// The authorisation gate: before any handler runs, decides whether a request is public, is
// answered at once (not set up, cross-origin, unauthenticated, role too low, throttled), or is
// admitted with the caller's identity. It writes the audit entry of every non-public request.

#include <variant>

#include "console/console_request.h"
#include "console/console_response.h"
#include "console/console_server_state.h"

namespace sorbel {

struct GatePublic {};
struct GateRespond {
  ConsoleResponse response;
};
struct GateAuthorised {
  ConsoleIdentity identity;
};
using GateOutcome = std::variant<GatePublic, GateRespond, GateAuthorised>;

// The seven (method, path) pairs served without credentials; exact, case-sensitive.
bool is_public_route(std::string_view method, std::string_view path);

GateOutcome authorize_console_request(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
