#include "console/editor/connection.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "console/editor/router.h"
#include "console/editor/run_stream.h"
#include "console/identity/access.h"
#include "console/identity/sign_in_throttle.h"
#include "console/server/gate.h"
#include "console/server/request.h"
#include "console/server/request_origin.h"
#include "console/server/response.h"
#include "engine/records/audit_log.h"

namespace sorbel {

namespace {

constexpr std::string_view kRunStreamPath = "/api/run_stream";

void print_request_error(std::string_view text) {
  std::fprintf(stderr, "sorbel-runner: request error: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

// The layer's refusal in the editor's words where it has its own: a head over the limit, a
// declared body over the limit.
std::string web_refusal_text(const HttpRefusal& refusal, std::optional<std::uint64_t> declared_body) {
  const HttpServerLimits limits = web_editor_limits();
  if (is_head_limit_refusal(refusal, limits)) return "request headers too large";
  if (refusal.status == 413 && declared_body && *declared_body > limits.max_body_bytes)
    return fmt::format("request body too large ({} bytes)", *declared_body);
  return refusal.text;
}

void refuse_unread_request(HttpConnection& connection, const HttpRefusal& refusal, std::string text) {
  print_request_error(text);
  if (!connection.write(http_plain_response(refusal.status, text)))
    print_request_error("the client went away before the answer was written");
}

// The answer as write_raw_response writes it (the same head, byte for byte), on the layer's
// connection with its write limit.
// An answer to HEAD carries the head alone.
// The body goes out as it stands, after the head (no second copy of a large one), holding its
// share of the answer budget while a client reads it.
void write_web_answer(HttpConnection& connection, WebEditorState& state, ConsoleResponse response,
                      bool head_only = false) {
  std::optional<BodyBudgetShare> share;
  if (!head_only)
    if (auto busy = take_written_answer_share(state.answer_budget, response.body.size(), share))
      response = std::move(*busy);
  add_protective_headers(response);
  RawResponseHead head = raw_response_head(response);
  if (response.answer_after.count() > 0) {
    std::string bytes = std::move(head.head);
    if (head.send_body && !head_only) bytes += response.body;
    state.delayed_answers.answer_later(connection, std::move(bytes), response.answer_after);
    return;
  }
  const bool written = connection.write(head.head) &&
                       (!head.send_body || head_only || connection.write(response.body));
  if (!written) print_request_error("the client went away before the answer was written");
}

void stream_audit(const WebEditorState& state, const ConsoleIdentity* identity, AuditOutcome outcome) {
  std::shared_ptr<const ConsoleIdentity> who;
  if (identity) who = std::make_shared<const ConsoleIdentity>(*identity);
  append_audit_entry(state.workspace, who, "editor.api", kRunStreamPath, outcome);
}

// The run stream's own checks, on the head alone: origin, then sign-in, then role. An answer
// means the request is refused; none lets the stream run for the identity.
std::variant<ConsoleResponse, ConsoleIdentity> screen_run_stream(const ConsoleRequest& request, WebEditorState& state) {
  if (auto refused = request_origin_refusal(request, state.listen_host)) return std::move(*refused);

  CredentialVerdict verdict = check_request_credentials(*state.access, request);
  if (verdict.answer) {
    stream_audit(state, nullptr, AuditOutcome::Unauthenticated);
    return std::move(*verdict.answer);
  }
  std::optional<ConsoleIdentity>& identity = verdict.identity;
  if (!identity) {
    stream_audit(state, nullptr, AuditOutcome::Unauthenticated);
    return answer_json_error("401 Unauthorized", "sign in to use the editor");
  }
  if (identity->role < ConsoleRole::Operator) {
    stream_audit(state, &*identity, AuditOutcome::Denied);
    return answer_forbidden(fmt::format("this needs the {} role; you have {}", console_role_name(ConsoleRole::Operator),
                                        console_role_name(identity->role)));
  }
  stream_audit(state, &*identity, AuditOutcome::Allowed);
  return *identity;
}

// The request once its body is there: the parse's share of the budget, then the stream or the
// router.
void answer_web_request(HttpConnection& connection, WebEditorState& state, ConsoleRequest& request,
                        const std::optional<ConsoleIdentity>& streamer, bool head_only,
                        std::optional<std::uint64_t> declared_body, std::expected<std::string, HttpRefusal> body) {
  if (!body) {
    refuse_unread_request(connection, body.error(), web_refusal_text(body.error(), declared_body));
    return;
  }
  request.body = std::move(*body);
  std::optional<BodyBudgetShare> parse_share;
  if (!is_public_route(request.method, request.path))
    if (auto refused = take_parse_share(state.body_budget, request.body, parse_share)) {
      write_web_answer(connection, state, *refused);
      return;
    }
  if (streamer) {
    std::string failed = run_editor_stream(connection, request, state, *streamer);
    if (!failed.empty()) print_request_error(failed);
    return;
  }
  write_web_answer(connection, state, route_web_request(request, state), head_only);
}

void serve_web_request(HttpConnection& connection, WebEditorState& state) {
  auto head = connection.read_head();
  if (!head) {
    refuse_unread_request(connection, head.error(), web_refusal_text(head.error(), std::nullopt));
    return;
  }
  ConsoleRequestHead request_head{head->method, head->target,
                                  HttpHeaderFields(head->fields.begin(), head->fields.end()),
                                  connection.peer_address()};
  ConsoleRequest request = parse_console_request(request_head, std::string());
  // HEAD is GET without the body: the same routes and checks (an uptime checker's HEAD
  // /healthz is the public probe), and the answer carries the head alone.
  const bool head_only = request.method == "HEAD";
  if (head_only) request.method = "GET";

  // The stream's checks look at the head alone, so a refused caller's body is never read.
  const bool stream = request.method == "POST" && request.path == kRunStreamPath;
  std::optional<ConsoleIdentity> streamer;
  if (stream) {
    auto screened = screen_run_stream(request, state);
    if (auto* refused = std::get_if<ConsoleResponse>(&screened)) {
      write_web_answer(connection, state, *refused);
      return;
    }
    streamer = std::get<ConsoleIdentity>(std::move(screened));
  }

  // Anyone may call a public route, so its body is small; the others share one budget.
  const bool public_pair = is_public_route(request.method, request.path);
  std::optional<BodyBudgetShare> share;
  if (!public_pair) {
    if (auto refused = take_body_share(state.body_budget, head->content_length, head->chunked,
                                       kWebEditorMaxBodyBytes, share)) {
      write_web_answer(connection, state, *refused, head_only);
      return;
    }
  }
  const std::optional<std::uint64_t> body_limit =
      public_pair ? std::optional<std::uint64_t>(kPublicRouteMaxBodyBytes) : std::nullopt;
  const std::optional<std::uint64_t> declared = head->content_length;
  if (!head->chunked && declared.value_or(0) == 0) {
    answer_web_request(connection, state, request, streamer, head_only, declared, connection.read_body(body_limit));
    return;
  }
  // The serving loop reads the body: a client that sends it slowly holds no thread meanwhile.
  connection.read_body_then(body_limit, [&state, request = std::move(request), streamer = std::move(streamer),
                                         share = std::move(share), head_only, declared](
                                            HttpConnection& c, std::expected<std::string, HttpRefusal> body) mutable {
    answer_web_request(c, state, request, streamer, head_only, declared, std::move(body));
  });
}

}  // namespace


void serve_web_connection(HttpConnection& connection, WebEditorState& state) {
  try {
    serve_web_request(connection, state);
  } catch (const std::exception& e) {
    // One request's fault ends that request, never the connection thread or the server.
    print_request_error(e.what());
  } catch (...) {
    print_request_error("unknown failure");
  }
}

}  // namespace sorbel
