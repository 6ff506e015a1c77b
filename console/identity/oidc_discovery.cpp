#include "console/identity/oidc_discovery.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace ri = records_internal;

namespace {

constexpr std::uint64_t kOidcFetchTimeoutSecs = 10;
// The agent's time-outs are per connect and per read; a provider that trickles bytes is cut
// here instead.
constexpr auto kOidcFetchDeadline = std::chrono::seconds(30);
// Discovery documents and key sets are a few kilobytes.
constexpr std::size_t kOidcDocumentCap = std::size_t{1} << 20;

Endpoints read_oidc_endpoints(const Json& v) {
  ri::Fields f(v, "Endpoints",
               {{"authorization_endpoint", true}, {"token_endpoint", true}, {"jwks_uri", true},
                {"issuer", true}});
  Endpoints e;
  e.authorization_endpoint = ri::str(f.req(0));
  e.token_endpoint = ri::str(f.req(1));
  e.jwks_uri = ri::str(f.req(2));
  e.issuer = ri::str(f.req(3));
  return e;
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && iequals_ascii(url.substr(0, kScheme.size()), kScheme);
}

HttpAgent oidc_http_agent(std::uint64_t seconds) {
  HttpSettings settings;
  settings.read_timeout_secs = seconds;
  settings.connect_timeout_secs = seconds;
  return build_http_agent(settings);
}

std::expected<std::string, std::string> fetch_oidc_document(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Accept", "application/json");
  request.deadline = std::chrono::steady_clock::now() + kOidcFetchDeadline;
  // Both documents live at exact URLs (the issuer's well-known path, the provider's jwks_uri).
  // A followed redirect could lead to a plain-http hop, and the key set that decides which
  // tokens are believed must come over TLS all the way.
  request.follow_redirects = false;
  std::string body;
  bool too_large = false;
  request.body_sink = [&](std::string_view piece) {
    if (body.size() + piece.size() > kOidcDocumentCap) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = oidc_http_agent(kOidcFetchTimeoutSecs).send(request);
  if (too_large)
    return std::unexpected(fmt::format("the answer is larger than {} bytes", kOidcDocumentCap));
  if (!response) return std::unexpected(response.error().message);
  if (response->status >= 300 && response->status <= 399) {
    auto location = response->header("location");
    return std::unexpected(fmt::format("HTTP status {} (a redirect to {}, which is not followed)",
                                       response->status,
                                       location ? debug_quoted(*location) : std::string("nowhere")));
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("HTTP status {}", response->status));
  return body;
}

std::expected<Endpoints, std::string> discover_oidc_endpoints(const OidcConfig& config,
                                                              OidcEndpointCache& cache) {
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.endpoints) return *cache.endpoints;
  const std::string url =
      fmt::format("{}/.well-known/openid-configuration", oidc_issuer_base(config.issuer));
  auto body = fetch_oidc_document(url);
  if (!body) return std::unexpected(fmt::format("OIDC discovery {}: {}", url, body.error()));
  auto endpoints = ri::guarded<Endpoints>([&] {
    return read_oidc_endpoints(ri::read_json_text_checked(
        *body, {"authorization_endpoint", "token_endpoint", "jwks_uri", "issuer"}));
  });
  if (!endpoints)
    return std::unexpected(fmt::format("OIDC discovery {}: {}", url, endpoints.error()));
  if (oidc_issuer_base(endpoints->issuer) != oidc_issuer_base(config.issuer))
    return std::unexpected(fmt::format("OIDC discovery at {} claims issuer {}, which is not {}",
                                       url, debug_quoted(endpoints->issuer),
                                       debug_quoted(config.issuer)));
  // The token request carries the authorization code and the client secret, and the key set
  // decides which tokens are believed: neither may be fetched in the clear.
  for (auto [member, value] : {std::pair<std::string_view, const std::string*>{
                                   "token_endpoint", &endpoints->token_endpoint},
                               {"jwks_uri", &endpoints->jwks_uri}}) {
    if (!is_https_url(*value))
      return std::unexpected(fmt::format("OIDC discovery {}: {} {} is not an https URL", url,
                                         member, debug_quoted(*value)));
  }
  cache.endpoints = *endpoints;
  return std::move(*endpoints);
}

}  // namespace sorbel
