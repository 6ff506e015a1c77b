#pragma once
// The identity provider's OpenID Connect discovery document, fetched once per console server,
// and the outbound requests of the sign-in (discovery, key set).

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "console/identity/oidc_config.h"
#include "engine/context/http/agent.h"

namespace sorbel {

// The four members of the discovery document the console reads; the URLs are used unchanged.
struct Endpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::string issuer;
  bool operator==(const Endpoints&) const = default;
};

// The per-server cache of the discovery document: empty at start, filled by the first
// discovery that succeeds, never refreshed. The lock is held across the whole discovery,
// request included, so concurrent first sign-ins ask the provider once.
struct OidcEndpointCache {
  std::mutex lock;
  std::optional<Endpoints> endpoints;
};

// The shared agent whose read and connect time-outs are both `seconds`, proxy and user agent
// resolved as for unset settings. Discovery and the key set use 10, the token request 15.
HttpAgent oidc_http_agent(std::uint64_t seconds);

// GETs `url` with oidc_http_agent(10) and returns the body of a 2xx answer. Bounded by a
// whole-exchange deadline of 30 s and a body of 1 MiB; redirects are not followed. Errors are
// descriptions: the agent's transport text, "HTTP status {}" (with the redirect's target for a
// 3xx) or "the answer is larger than 1048576 bytes".
std::expected<std::string, std::string> fetch_oidc_document(const std::string& url);

// The provider's endpoints: the cached copy, or the document at
// "{issuer without trailing /}/.well-known/openid-configuration". Errors:
// "OIDC discovery {url}: {description}" (request, status, body, JSON, and a token_endpoint or
// jwks_uri that is not https: the code and the key set must not travel in the clear), and
// "OIDC discovery at {url} claims issuer {quoted}, which is not {quoted}". A failure stores
// nothing, so the next sign-in asks again.
std::expected<Endpoints, std::string> discover_oidc_endpoints(const OidcConfig& config,
                                                              OidcEndpointCache& cache);

// Whether `url` starts with the https scheme (case-insensitive, as URL schemes are).
bool is_https_url(std::string_view url);

}  // namespace sorbel
