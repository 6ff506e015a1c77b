/*
 * Serves the requests the gate lets through without credentials: probes, OIDC, the setup page, the
 * claim that creates the first administrator, and sign-in with a token. A claim runs its checks,
 * creates the account and changes the mode under one lock, after which the setup page and further
 * claims are refused. Sign-in asks the throttle first, then checks the token and opens a session.
 * Both write an audit entry for refusals and successes.
 */
#include "console/server/public_routes.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/identity/accounts.h"
#include "console/identity/public_oidc_dispatch.h"
#include "console/page/setup.h"
#include "console/server/health_probe.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

// Counted from the access object's started_at; a claim at exactly 900 seconds is already too late.
constexpr std::int64_t kClaimWindowSeconds = 900;

constexpr std::string_view kAlreadySetUp = "this console has already been set up";
constexpr std::string_view kWrongSetupCode =
    "that setup code is not the one this server printed when it started. Read it from the "
    "server's own output - the terminal it runs in, or `docker logs` - and enter it here. Being "
    "able to read that output is what proves you are the operator rather than someone who can "
    "reach the port.";

// A string member of a JSON object body; none when the body is not an object or the member is
// missing or not a string.
std::optional<std::string> public_body_text(std::string_view body, const char* member) {
  auto parsed = parse_json_text(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(member);
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A label from a request, fit for one line of standard error: control characters shown as "?".
std::string public_printable(std::string_view text) {
  // Only ASCII control bytes are replaced, so UTF-8 names stay readable, while a line break in a
  // label cannot start a second line of output.
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// CRYPTO_memcmp reads expected.size() bytes from both sides, so the lengths must be compared
// first. Its running time does not depend on where the bytes differ.
bool setup_code_matches(std::string_view submitted, const std::string& expected) {
  return submitted.size() == expected.size() &&
         CRYPTO_memcmp(submitted.data(), expected.data(), expected.size()) == 0;
}

ConsoleResponse public_throttled(std::int64_t wait) {
  // Written later, without a thread: a flood of wrong tokens is slowed to its answers' pace.
  ConsoleResponse response = answer_json_error(
      "429 Too Many Requests",
      fmt::format("too many wrong tokens from this address; try again in {} seconds", wait));
  // The same number goes into the text for people and into the header for programs: a wait of 30
  // gives "Retry-After: 30".
  response.headers.push_back(fmt::format("Retry-After: {}", wait));
  response.answer_after = kWrongTokenAnswerDelay;
  return response;
}

// The checks and the account creation of a claim, run with the mode lock held so that two
// claims cannot both pass; the new token, or the refusal message.
std::expected<std::string, std::string> claim_under_mode_lock(ConsoleAccess& access,
                                                              std::string_view label,
                                                              std::string_view code) {
  // Held until return, so checking, creating the account and changing the mode are one step. The
  // second of two simultaneous claims waits here, then finds the mode changed and is refused.
  std::lock_guard mode_lock(access.mode_mu);
  if (access.mode != AccessMode::Unclaimed) return std::unexpected(std::string(kAlreadySetUp));
  if (access.now() - access.started_at >= kClaimWindowSeconds)
    return std::unexpected(
        "the setup window has closed. Restart the server to open it again, or set "
        "SORBEL_CONSOLE_TOKEN and set up from there");
  // Without a setup code no submission can match. Only the submitted text is trimmed, so a code
  // pasted with a trailing space or line break still works.
  if (!access.setup_code || !setup_code_matches(trim_view(code), *access.setup_code))
    return std::unexpected(std::string(kWrongSetupCode));
  const std::string_view name = trim_view(label);
  if (name.empty()) return std::unexpected("an administrator needs a name");
  {
    // The inner scope lets go of this store handle before the account is added through the
    // workspace path.
    auto store = open_console_store(access.workspace);
    if (!store) return std::unexpected(store.error());
    auto accounts = list_accounts(*store);
    if (!accounts) return std::unexpected(accounts.error());
    // The stored accounts count as well as the mode in memory: a single existing one refuses the
    // claim.
    if (!accounts->empty()) return std::unexpected(std::string(kAlreadySetUp));
  }
  auto token = add_console_account(access.workspace, name, ConsoleRole::Admin);
  if (!token) return std::unexpected(token.error());
  // The accounts, store and cache locks are taken inside while the mode lock is held; nothing
  // takes the mode lock while holding one of them, so the order cannot deadlock.
  reload_accounts(access);
  // Set last, so that a failure above leaves the console unclaimed and the claim can be tried
  // again within the window.
  access.mode = AccessMode::Token;
  return token;
}

ConsoleResponse answer_claim(const ConsoleRequest& request, ConsoleServerState& state) {
  // A missing or non-string label becomes empty text, which the name check under the lock turns
  // down.
  const std::string label = public_body_text(request.body, "label").value_or("");
  const std::string code = public_body_text(request.body, "code").value_or("");
  auto claimed = claim_under_mode_lock(*state.access, label, code);
  if (!claimed) {
    append_audit_entry(state.workspace, nullptr, "console.claim_refused", label, AuditOutcome::Denied);
    return answer_json_error("409 Conflict", claimed.error());
  }
  append_audit_entry(state.workspace, nullptr, "console.claimed", label, AuditOutcome::Allowed);
  // The token appears only in the JSON answer; this line and the audit entry carry the label
  // alone.
  fmt::print(stderr, "sorbel-runner: claimed by '{}'; setup is closed\n", public_printable(label));
  std::fflush(stderr);
  Json body = Json::object();
  body["token"] = *claimed;
  body["label"] = label;
  body["role"] = "admin";
  return answer_json(body);
}

ConsoleResponse answer_sign_in(const ConsoleRequest& request, ConsoleServerState& state) {
  ConsoleAccess& access = *state.access;
  const std::string address = throttle_address(access, request);
  // Asked before the token is looked at, so an address that must wait causes no token check.
  if (const std::int64_t wait = access.throttle.wait_seconds(address, access.now()); wait > 0) {
    append_audit_entry(state.workspace, nullptr, "session.sign_in", "-", AuditOutcome::Unauthenticated);
    return public_throttled(wait);
  }
  const std::optional<std::string> token = public_body_text(request.body, "token");
  // The result has two layers: the outer one tells whether the token was accepted, the inner one
  // whether a session could be stored for it.
  auto signed_in = sign_in_with_token(access, token.value_or(""));
  if (!signed_in) {
    append_audit_entry(state.workspace, nullptr, "session.sign_in", "-", AuditOutcome::Unauthenticated);
    // Busy says nothing about the token, so this returns before a failure is recorded against the
    // address.
    if (signed_in.error().outcome == TokenCheck::Busy) return token_checks_busy_response();
    // Only a token that was really sent and refused counts towards the throttle; a missing or
    // empty one gets the 401 alone.
    if (token && !token->empty()) access.throttle.record_failure(address, access.now());
    return answer_json_error("401 Unauthorized", "that token was not accepted");
  }
  // The token was accepted here and only the session is lacking, so nothing is held against the
  // address.
  if (!signed_in->has_value()) return session_store_failed_response(signed_in->error());
  const SignedIn& session = **signed_in;
  append_audit_entry(state.workspace, std::make_shared<const ConsoleIdentity>(session.identity),
                     "session.sign_in", "-", AuditOutcome::Allowed);
  return signed_in_response(session, request.forwarded_proto);
}

}  // namespace

// Call this only for a request the gate has found public: the branches run in order and the last
// one takes whatever remains, which is then POST /api/session.
ConsoleResponse handle_public_route(const ConsoleRequest& request, ConsoleServerState& state) {
  const SchedulerTickState tick{state.tick_interval, state.last_tick_ms.load()};
  // Goes by the path alone and comes first, so a probe never reaches the access mode or the
  // accounts in this function.
  if (auto probe = answer_health_probe(request.path, state.workspace, tick)) return std::move(*probe);
  if (is_oidc_route_path(request.path)) return answer_oidc_public_route(request, state);
  if (request.method == "GET" && request.path == "/setup") {
    // The gate lets this path through before and after the claim, so the mode is read again here
    // to choose between the page and the 410.
    if (current_access_mode(*state.access) == AccessMode::Unclaimed)
      return make_response("200 OK", "text/html; charset=utf-8", std::string(setup_page()));
    return answer_json_error("410 Gone", "this server has already been set up");
  }
  if (request.method == "POST" && request.path == "/api/setup/claim") return answer_claim(request, state);
  return answer_sign_in(request, state);
}

}  // namespace sorbel
