#pragma once
// GET /auth/oidc/login and GET /auth/oidc/callback: sign-in through the workspace's OpenID
// Connect provider (.sorbel/oidc.json).

#include <chrono>
#include <cstdint>

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

// The login route answers 302 to the provider's authorization endpoint (code flow, PKCE S256,
// state, nonce) and sets the login cookie that binds the callback to this browser. The callback
// exchanges the code, verifies the ID token, stores a console session and answers a small page
// that loads "/" (a Strict session cookie set at the end of a redirect chain that began at the
// provider is not sent on that chain's next hop, so the page starts a navigation of its own).
// No code, token or cookie value ever appears in an error text, a log or an audit line.
ConsoleResponse handle_oidc_route(const ConsoleRequest& request, ConsoleServerState& state);

// The same with the clocks given: `now` for the age of pending logins, `now_unix_secs` for the
// ID token's expiry.
ConsoleResponse handle_oidc_route_at(const ConsoleRequest& request, ConsoleServerState& state,
                                     std::chrono::steady_clock::time_point now,
                                     std::int64_t now_unix_secs);

}  // namespace sorbel
