#pragma once
// The OIDC sign-ins a console server has started and not yet finished: what the callback needs
// to tie the provider's answer to the browser that began the login. Memory only; a restart
// forgets them, and the user starts again.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sorbel {

struct PendingLogin {
  std::string state;          // also the key in the table
  std::string nonce;
  std::string code_verifier;  // PKCE
  std::string binding;        // the value of the login cookie
  std::chrono::steady_clock::time_point created;
};

// A login is usable while younger than this; the login cookie lives as long.
inline constexpr std::chrono::seconds kOidcLoginLifetime{300};
// The login route is public: without a bound, anyone could grow the table without end. When it
// is full, the oldest pending login gives way.
inline constexpr std::size_t kMaxPendingOidcLogins = 1024;

// The table behind its own lock. The lock is held only for pruning and one insertion or one
// removal; never across a request to the provider.
struct OidcLoginTable {
  std::mutex lock;
  std::map<std::string, PendingLogin> logins;
};

// Drops logins aged kOidcLoginLifetime or more, makes room when the table is full (oldest
// first), then stores `login` under its state, replacing one with the same state.
void remember_oidc_login(OidcLoginTable& table, PendingLogin login,
                         std::chrono::steady_clock::time_point now);

// Drops aged logins, then removes and returns the one under `state`: a state is consumed by
// the first callback that names it, whatever that callback's outcome.
std::optional<PendingLogin> take_oidc_login(OidcLoginTable& table, const std::string& state,
                                            std::chrono::steady_clock::time_point now);

}  // namespace sorbel
