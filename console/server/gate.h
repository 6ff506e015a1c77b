#pragma once
// The authorisation gate: before any handler runs, decides whether a request is public, is
// answered at once (not set up, cross-origin, unauthenticated, role too low, throttled), or is
// admitted with the caller's identity. It writes the audit entry of every non-public request.

#include <variant>

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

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

// What a request does, as the audit log names it, and the least role that may do it. A pair
// outside the console's route table is "unknown" and needs admin.
struct ConsoleAction {
  std::string_view name;
  ConsoleRole minimum_role = ConsoleRole::Admin;
};
ConsoleAction console_action_of(std::string_view method, std::string_view path);

// The whole decision for a request whose body has been read.
GateOutcome authorize_console_request(const ConsoleRequest& request, ConsoleServerState& state);

// The decision in two halves, so that a server reads no body for a caller it refuses. The
// first half looks at the head only (`request.body` is ignored): it answers the unclaimed,
// cross-origin, throttled and unauthenticated requests (writing their audit entries), passes
// the public routes, and otherwise returns GateAuthorised with the caller's identity, having
// written nothing yet. For that last outcome the server reads the body and calls the second
// half with the whole request and that identity; it checks the role and writes the audit entry.
GateOutcome screen_console_request_head(const ConsoleRequest& request, ConsoleServerState& state);
GateOutcome authorize_authenticated_request(const ConsoleRequest& request, ConsoleServerState& state,
                                            const ConsoleIdentity& identity);

}  // namespace sorbel
