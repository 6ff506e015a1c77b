#pragma once
// Verification of the ID token an OpenID Connect provider returns at the end of a console
// sign-in: the RS256 signature against the provider's key set, the standard claims, and the
// console's own requirements (nonce, subject, authentication context and methods), then the
// console role and the name the user is known by.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "console/identity/oidc_config.h"
#include "engine/records/forms/identity_forms.h"

namespace sorbel {

struct OidcIdentity {
  std::string subject;  // the token's "sub", never empty
  std::string name;     // "name", "preferred_username" or "email", else the subject
  ConsoleRole role = ConsoleRole::Viewer;
  bool operator==(const OidcIdentity&) const = default;
};

// The clock leeway of the signature-level checks ("exp" and "nbf").
inline constexpr std::int64_t kOidcClockLeewaySecs = 60;
// A token longer than this is refused unread; real ID tokens are a few kilobytes.
inline constexpr std::size_t kOidcMaxTokenBytes = 256 * 1024;

// Verifies `id_token` for this sign-in: fetches the key set at `jwks_url` (afresh each time,
// so rotated keys count at once; it must be an https URL) and checks the token against it,
// `expected_nonce` and `now_unix_secs` (UTC). The error is the reason for the refusal, in the
// console's fixed texts ("OIDC id_token algorithm HS256 is not supported", "token has
// expired", ...). Keeps no state and takes no lock.
std::expected<OidcIdentity, std::string> verify_oidc_id_token(const OidcConfig& config,
                                                              const std::string& jwks_url,
                                                              std::string_view id_token,
                                                              std::string_view expected_nonce,
                                                              std::int64_t now_unix_secs);

// The same verification against a key set already in hand: every step but the fetch.
std::expected<OidcIdentity, std::string> verify_oidc_id_token_with_keys(
    const OidcConfig& config, const std::vector<Jwk>& keys, std::string_view id_token,
    std::string_view expected_nonce, std::int64_t now_unix_secs);

// The label the console stores the session under and writes in the audit log: the subject
// alone when the name is blank or the subject itself, else "{subject} ({name})".
std::string oidc_console_label(const OidcIdentity& identity);

}  // namespace sorbel
