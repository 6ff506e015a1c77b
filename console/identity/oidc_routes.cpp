#include "console/identity/oidc_routes.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/identity/access.h"
#include "console/identity/oidc_id_token.h"
#include "console/identity/random_url_token.h"
#include "console/identity/tokens.h"
#include "engine/base/base64_text.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/records/audit_log.h"

namespace sorbel {

namespace {

constexpr std::string_view kOidcLoginCookie = "sorbel_oidc_login";
constexpr std::string_view kOidcMismatchText =
    "this callback does not match a login this server started, or it took too long";
constexpr std::uint64_t kOidcTokenTimeoutSecs = 15;
// The agent's time-outs count per connect and per read; a token endpoint that trickles bytes
// is cut here.
constexpr auto kOidcTokenDeadline = std::chrono::seconds(45);
// Token answers are a few kilobytes.
constexpr std::size_t kOidcTokenAnswerCap = std::size_t{1} << 20;

// RFC 3986 percent-encoding of the authorization query: unreserved bytes stay, every other
// byte is %XX in upper-case hex (a space is %20). `form` is the form encoding of the token
// request body instead: "*" also stays and a space is "+".
std::string oidc_query_encode(std::string_view text, bool form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || (form ? c == '*' : c == '~');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (form && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string oidc_join_params(const std::vector<std::pair<std::string_view, std::string>>& params,
                             bool form) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out.append(name);
    out.push_back('=');
    out.append(oidc_query_encode(value, form));
  }
  return out;
}

std::string oidc_join_spaced(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(' ');
    out.append(item);
  }
  return out;
}

// The login cookie rides back on the provider's redirect to the callback, a cross-site
// top-level navigation: SameSite=Strict would keep it away, Lax lets exactly that GET carry it.
// It lives as long as the pending login. Secure follows the session cookie's rule.
std::string oidc_login_cookie_attributes(const std::optional<std::string>& forwarded_proto) {
  std::string attributes = "; HttpOnly; SameSite=Lax; Path=/";
  if (std::string_view(cookie_attributes(forwarded_proto)).ends_with("; Secure"))
    attributes.append("; Secure");
  return attributes;
}

ConsoleResponse oidc_request_failed(std::string_view why) {
  fmt::print(stderr, "sorbel-runner: OIDC sign-in: {}\n", why);
  std::fflush(stderr);
  return answer_json_error("500 Internal Server Error", "request failed");
}

ConsoleResponse oidc_login_route(const ConsoleRequest& request, ConsoleServerState& state,
                                 const OidcConfig& config, const Endpoints& endpoints,
                                 std::chrono::steady_clock::time_point now) {
  PendingLogin login;
  for (std::string* value : {&login.state, &login.nonce, &login.code_verifier, &login.binding}) {
    auto token = random_url_token();
    if (!token) return oidc_request_failed(token.error());
    *value = std::move(*token);
  }
  login.created = now;
  const std::string challenge = encode_base64url(std::string_view(
      reinterpret_cast<const char*>(sha256_digest(login.code_verifier).data()), 32));

  std::vector<std::pair<std::string_view, std::string>> params{
      {"response_type", "code"},
      {"client_id", config.client_id},
      {"redirect_uri", config.redirect_uri},
      {"scope", oidc_join_spaced(config.scopes)},
      {"state", login.state},
      {"nonce", login.nonce},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"}};
  if (!config.acr_values.empty()) params.emplace_back("acr_values", oidc_join_spaced(config.acr_values));
  const bool has_query = endpoints.authorization_endpoint.find('?') != std::string::npos;
  std::string url = endpoints.authorization_endpoint + (has_query ? "&" : "?") +
                    oidc_join_params(params, false);

  std::string cookie = fmt::format("Set-Cookie: {}={}{}; Max-Age={}", kOidcLoginCookie,
                                   login.binding, oidc_login_cookie_attributes(request.forwarded_proto),
                                   kOidcLoginLifetime.count());
  remember_oidc_login(state.oidc_logins, std::move(login), now);

  ConsoleResponse response = make_response("302 Found", "text/plain; charset=utf-8", "");
  response.headers.push_back("Location: " + url);
  response.headers.push_back(std::move(cookie));
  response.headers.push_back("Cache-Control: no-store");
  return response;
}

// A provider's error code ("invalid_grant") helps the person signing in; anything longer or
// stranger is left out, since the answer's text is the provider's and not ours to echo.
std::string oidc_provider_error_code(std::string_view body) {
  try {
    Json answer = Json::parse(body);
    if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_string()) return {};
    std::string code = answer["error"].get<std::string>();
    if (code.empty() || code.size() > 64) return {};
    for (char c : code)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-' || c == '.'))
        return {};
    return code;
  } catch (const Json::exception&) {
    return {};
  }
}

// POSTs the form to the token endpoint and returns the id_token, or the 502 text.
std::expected<std::string, std::string> oidc_exchange_code(const OidcConfig& config,
                                                           const Endpoints& endpoints,
                                                           const std::string& code,
                                                           const PendingLogin& login) {
  // Discovery refuses a plain-http token endpoint already; the code and the client secret
  // must never travel in the clear, so the check stands here too.
  if (!is_https_url(endpoints.token_endpoint))
    return std::unexpected(fmt::format("OIDC token exchange: the token endpoint {} is not an https URL",
                                       debug_quoted(endpoints.token_endpoint)));
  std::vector<std::pair<std::string_view, std::string>> fields{
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", config.redirect_uri},
      {"client_id", config.client_id},
      {"code_verifier", login.code_verifier}};
  if (!trim_view(config.client_secret).empty()) fields.emplace_back("client_secret", config.client_secret);
  const std::string form = oidc_join_params(fields, true);

  HttpRequest request;
  request.method = "POST";
  request.url = endpoints.token_endpoint;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  request.body = form;
  // The form carries the code and the secret: a redirect, even to the same host, is not
  // followed, and its target is not trusted with them.
  request.follow_redirects = false;
  request.deadline = std::chrono::steady_clock::now() + kOidcTokenDeadline;
  std::string body;
  bool too_large = false;
  request.body_sink = [&](std::string_view piece) {
    if (body.size() + piece.size() > kOidcTokenAnswerCap) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = oidc_http_agent(kOidcTokenTimeoutSecs).send(request);
  if (too_large)
    return std::unexpected(fmt::format("OIDC token exchange: the answer is larger than {} bytes",
                                       kOidcTokenAnswerCap));
  if (!response) return std::unexpected("OIDC token exchange: " + response.error().message);
  if (response->status < 200 || response->status > 299) {
    // Bodies of error answers are kept by the agent, not handed to the sink.
    std::string provider_code = oidc_provider_error_code(response->body);
    return std::unexpected(fmt::format(
        "OIDC token exchange: HTTP status {}{}", response->status,
        provider_code.empty() ? std::string() : fmt::format(" ({})", provider_code)));
  }
  Json answer;
  try {
    answer = Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("OIDC token response: {}", e.what()));
  }
  if (!answer.is_object() || !answer.contains("id_token") || !answer["id_token"].is_string())
    return std::unexpected(std::string("OIDC token response carried no id_token"));
  return answer["id_token"].get<std::string>();
}

// What a browser gets once signed in: a same-origin page that keeps the session's secret where
// the console's page reads it (this origin's storage, which no page of another port can read)
// and moves on to "/" by itself. Its empty inline icon keeps the browser from asking for
// /favicon.ico with the new session, which the gate would record as a denied unknown route for
// anyone below admin. The secret is base64url, nothing in it needs escaping.
std::string oidc_signed_in_page(std::string_view secret) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\">"
      "<title>Signed in</title><script>localStorage.setItem('sorbel-session', '{}');location.replace('/');"
      "</script></head><body><p>Signed in. <a href=\"/\">Open the console</a>.</p></body></html>\n",
      secret);
}

ConsoleResponse oidc_callback_route(const ConsoleRequest& request, ConsoleServerState& state,
                                    const OidcConfig& config, const Endpoints& endpoints,
                                    std::chrono::steady_clock::time_point now,
                                    std::int64_t now_unix_secs) {
  auto code = request.query.find("code");
  auto state_param = request.query.find("state");
  if (code == request.query.end() || state_param == request.query.end())
    return answer_json_error("400 Bad Request", "the OIDC callback carried no code");

  std::optional<PendingLogin> login = take_oidc_login(state.oidc_logins, state_param->second, now);
  bool matches = false;
  if (login && now - login->created < kOidcLoginLifetime && request.cookie) {
    // Every login cookie the browser sent is compared: one that a page on another port set with
    // a narrower path comes first, and must not keep the login this browser began from ending.
    for (const std::string& cookie : cookie_values(*request.cookie, kOidcLoginCookie))
      if (cookie.size() == login->binding.size() &&
          CRYPTO_memcmp(cookie.data(), login->binding.data(), cookie.size()) == 0)
        matches = true;
  }
  if (!matches) return answer_json_error("400 Bad Request", kOidcMismatchText);

  auto id_token = oidc_exchange_code(config, endpoints, code->second, *login);
  if (!id_token) return answer_json_error("502 Bad Gateway", id_token.error());

  auto identity =
      verify_oidc_id_token(config, endpoints.jwks_uri, *id_token, login->nonce, now_unix_secs);
  if (!identity) {
    append_audit_entry(state.workspace, nullptr, "oidc.refused", identity.error(),
                       AuditOutcome::Denied);
    return answer_json_error("403 Forbidden", identity.error());
  }
  const std::string label = oidc_console_label(*identity);

  auto session = open_browser_session(*state.access, label, identity->role);
  if (!session) return session_store_failed_response(session.error());
  append_audit_entry(state.workspace, nullptr, "oidc.signin",
                     fmt::format("{} as {}", label, console_role_name(identity->role)),
                     AuditOutcome::Allowed);

  ConsoleResponse response =
      make_response("200 OK", "text/html; charset=utf-8", oidc_signed_in_page(session->secret));
  response.headers.push_back(session_cookie_header(session->cookie_key, request.forwarded_proto));
  response.headers.push_back(fmt::format("Set-Cookie: {}=; Max-Age=0{}", kOidcLoginCookie,
                                         oidc_login_cookie_attributes(request.forwarded_proto)));
  response.headers.push_back("Cache-Control: no-store");
  // The page's own address holds the code; it is spent, but it has no business in a Referer.
  response.headers.push_back("Referrer-Policy: no-referrer");
  return response;
}

}  // namespace

ConsoleResponse handle_oidc_route_at(const ConsoleRequest& request, ConsoleServerState& state,
                                     std::chrono::steady_clock::time_point now,
                                     std::int64_t now_unix_secs) {
  if (!state.oidc)
    return answer_json_error("404 Not Found", "this server has no OIDC login configured");
  const OidcConfig& config = *state.oidc;
  auto endpoints = discover_oidc_endpoints(config, state.oidc_endpoints);
  if (!endpoints) return answer_json_error("502 Bad Gateway", endpoints.error());
  if (request.path == "/auth/oidc/login")
    return oidc_login_route(request, state, config, *endpoints, now);
  return oidc_callback_route(request, state, config, *endpoints, now, now_unix_secs);
}

ConsoleResponse handle_oidc_route(const ConsoleRequest& request, ConsoleServerState& state) {
  return handle_oidc_route_at(request, state, std::chrono::steady_clock::now(), unix_now());
}

}  // namespace sorbel
