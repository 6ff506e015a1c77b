#pragma once
// The console's authorised API: every request the gate admitted with an identity lands in
// `handle_console_api`, which picks the route by exact method and path and runs its handler on
// the calling (per-connection) thread.

#include <string_view>

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"
#include "engine/records/audit_log.h"

namespace sorbel {

// Fills the answer of one admitted request. Never fails by itself: a route's failure is a JSON
// error answer; a method and path the table does not hold is 404 {"error": "not found"}.
// Method and path are compared exactly (case-sensitive, no trailing-slash tolerance).
ConsoleResponse handle_console_api(const ConsoleRequest& request, ConsoleServerState& state,
                                   const ConsoleIdentity& identity);

// What a page that polls a view pays for an answer it has already: a JSON answer to a GET that
// went well carries the header "X-Console-Tag: {tag}" (a hash of its body), and when the
// request's "known" names that tag its body is {"unchanged":true} instead. Any other answer is
// left as it is. handle_console_api applies it to every GET.
void tag_console_answer(const ConsoleRequest& request, ConsoleResponse& response);

// DELETE /api/session: forgets the caller's browser session (named by its "sorbel_console"
// cookie and X-Sorbel-Session secret together) and answers {"ok":true} whether or not one was found.
ConsoleResponse sign_out_console_session(const ConsoleRequest& request, ConsoleServerState& state);

// GET /api/whoami: {"label", "role", "open"}.
ConsoleResponse console_whoami(const ConsoleServerState& state, const ConsoleIdentity& identity);

}  // namespace sorbel
