#pragma once
// OAuth 2.0 client-credentials tokens (RFC 6749, section 4.4): the stages that talk to an API
// protected this way ask for a fresh access token once at the start of every stage run, so that
// no expiring token is ever stored with a pipeline. The token is not cached.

#include <optional>
#include <string>

#include "engine/error.h"
#include "engine/readers/http_options.h"

namespace sorbel {

struct OAuthToken {
  std::string access_token;                 // never empty; a secret, never put into a message
  std::optional<std::string> instance_url;  // the answer's "instance_url", trailing "/" removed
};

// One POST to the token URL (every trailing "/" removed) on the shared agent (http_agent), with
// "Accept: application/json" and a form body of grant_type=client_credentials, then either the
// client_id and client_secret fields or, with `basic_auth`, an "Authorization: Basic" header of
// the two joined by ":", then scope when one is set.
// Errors (Query, nothing retried; the client secret and any token are never part of them):
// "OAuth: token endpoint transport to {url}: {error}", "OAuth: token endpoint HTTP {status} from
// {url}: {first 300 characters of the body}", "OAuth: token endpoint returned non-JSON ({parser
// error}): {first 200 characters}", "OAuth: token endpoint response missing access_token:
// {first 200 characters of the answer, its credential-like members masked}"; Cancelled when the
// calling thread's stop flag (ScopedHttpStop) is raised during the request.
Result<OAuthToken> fetch_oauth_client_token(const OAuthClientSpec& spec);

}  // namespace sorbel
