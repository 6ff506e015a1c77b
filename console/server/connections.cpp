#include "console/server/connections.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "console/server/api_router.h"
#include "console/server/body_budget.h"
#include "console/server/gate.h"
#include "console/server/public_routes.h"
#include "console/server/request.h"
#include "console/server/request_origin.h"
#include "console/server/response.h"
#include "engine/context/http/server.h"

namespace sorbel {

namespace {

// The answer as HTTP/1.1 bytes. Every console answer closes its connection: the layer reads
// one request per connection, so whatever a client sends after it is never taken as a request.
// An answer to HEAD carries the head alone, its Content-Length that of the body left out.
std::string console_answer_head(const HttpAnswer& answer) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, http_reason_phrase(answer.status));
  for (const auto& [name, value] : answer.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.body.size());
  return out;
}

// The head, then the body as it stands (no second copy of a large one), holding the body's
// share of the answer budget while a client reads it.
void send_console_response(HttpConnection& connection, ConsoleServerState& state, ConsoleResponse response,
                           bool head_only = false) {
  std::optional<BodyBudgetShare> share;
  if (!head_only)
    if (auto busy = take_written_answer_share(state.answer_budget, response.body.size(), share))
      response = std::move(*busy);
  add_protective_headers(response);
  const std::chrono::milliseconds later = response.answer_after;
  const HttpAnswer answer = http_answer_of(std::move(response));
  if (later.count() > 0) {
    state.delayed_answers.answer_later(connection, console_answer_head(answer) + (head_only ? "" : answer.body), later);
    return;
  }
  if (!connection.write(console_answer_head(answer)) || head_only) return;
  connection.write(answer.body);
}

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs one handler; a throw becomes the wrapper's 500 answer.
template <class Handler, class OnThrow>
ConsoleResponse run_console_handler(Handler&& handler, OnThrow&& on_throw) {
  try {
    return handler();
  } catch (...) {
    return on_throw(std::current_exception());
  }
}

}  // namespace

namespace {

// What the head decided, carried to where the body has arrived.
struct ConsoleHeadDecision {
  ConsoleRequest request;
  GateOutcome outcome;
  bool public_pair = false;
  bool head_only = false;
  std::optional<BodyBudgetShare> body_share;
};

// The second half of a request, once its body is there: the parse's share of the budget, the
// role check and audit entry, the handler, the answer.
void answer_console_request(HttpConnection& connection, ConsoleServerState& state, ConsoleHeadDecision& decided,
                            std::expected<std::string, HttpRefusal> body) {
  if (!body) {
    connection.write(http_plain_response(body.error().status, body.error().text));
    return;
  }
  ConsoleRequest& request = decided.request;
  request.body = std::move(*body);
  const auto send = [&](ConsoleResponse response) {
    send_console_response(connection, state, std::move(response), decided.head_only);
  };

  ConsoleResponse response;
  if (decided.public_pair) {
    response = run_console_handler([&] { return handle_public_route(request, state); },
                                   [](std::exception_ptr) {
                                     return answer_json_error("500 Internal Server Error", "request failed");
                                   });
    send(std::move(response));
    return;
  }
  // The gate's second half may read the body for its audit target, and the handler reads it:
  // what that parse may cost is taken from the budget first.
  std::optional<BodyBudgetShare> parse_share;
  if (auto refused = take_parse_share(state.body_budget, request.body, parse_share)) {
    send(std::move(*refused));
    return;
  }
  // The second half checks the role and writes the audit entry, with the body at hand for
  // its target.
  const ConsoleIdentity identity = std::get<GateAuthorised>(decided.outcome).identity;
  GateOutcome second;
  try {
    second = authorize_authenticated_request(request, state, identity);
  } catch (...) {
    send(answer_json_error("500 Internal Server Error",
                           fmt::format("handler panicked: {}", exception_text(std::current_exception()))));
    return;
  }
  if (auto* respond = std::get_if<GateRespond>(&second)) {
    send(std::move(respond->response));
    return;
  }
  if (!std::holds_alternative<GateAuthorised>(second)) {
    send(answer_json_error("500 Internal Server Error", "public route reached an authorised handler"));
    return;
  }
  response = run_console_handler([&] { return handle_console_api(request, state, identity); },
                                 [](std::exception_ptr failure) {
                                   return answer_json_error(
                                       "500 Internal Server Error",
                                       fmt::format("handler panicked: {}", exception_text(std::move(failure))));
                                 });
  send(std::move(response));
}

}  // namespace

void serve_console_connection(HttpConnection& connection, ConsoleServerState& state) {
  auto head = connection.read_head();
  if (!head) {
    // A request the layer cannot read is answered before any gate or handler sees it.
    connection.write(http_plain_response(head.error().status, head.error().text));
    return;
  }
  ConsoleRequestHead request_head{head->method, head->target,
                                  HttpHeaderFields(head->fields.begin(), head->fields.end()),
                                  connection.peer_address()};
  ConsoleHeadDecision decided;
  decided.request = parse_console_request(request_head, std::string());
  ConsoleRequest& request = decided.request;
  // HEAD is GET without the body: the same routes, gate and roles (an uptime checker's HEAD
  // /healthz is the public probe), and the answer carries the head alone.
  decided.head_only = request.method == "HEAD";
  if (decided.head_only) request.method = "GET";
  const bool head_only = decided.head_only;
  const auto send = [&](ConsoleResponse response) {
    send_console_response(connection, state, std::move(response), head_only);
  };

  // The gate's first half looks at the head alone: a refused request's body is never read,
  // and the connection is closed after the answer, so the unread bytes are never parsed.
  decided.public_pair = is_public_route(request.method, request.path);
  const bool public_pair = decided.public_pair;
  try {
    decided.outcome = screen_console_request_head(request, state);
  } catch (...) {
    std::string text = public_pair ? std::string("request failed")
                                   : fmt::format("handler panicked: {}", exception_text(std::current_exception()));
    send(answer_json_error("500 Internal Server Error", text));
    return;
  }
  if (auto* respond = std::get_if<GateRespond>(&decided.outcome)) {
    send(std::move(respond->response));
    return;
  }
  if (!public_pair && std::holds_alternative<GatePublic>(decided.outcome)) {
    // The route table and the gate's table disagree; never run a handler without an identity.
    send(answer_json_error("500 Internal Server Error", "public route reached an authorised handler"));
    return;
  }

  // Anyone may call a public route, so its body is small; the others share one budget.
  if (!public_pair) {
    if (auto refused = take_body_share(state.body_budget, head->content_length, head->chunked, kConsoleMaxBodyBytes,
                                       decided.body_share)) {
      send(std::move(*refused));
      return;
    }
  }
  const std::optional<std::uint64_t> body_limit =
      public_pair ? std::optional<std::uint64_t>(kPublicRouteMaxBodyBytes) : std::nullopt;
  if (!head->chunked && head->content_length.value_or(0) == 0) {
    answer_console_request(connection, state, decided, connection.read_body(body_limit));
    return;
  }
  // The serving loop reads the body: a client that sends it slowly holds no thread meanwhile.
  connection.read_body_then(body_limit, [&state, decided = std::move(decided)](
                                            HttpConnection& c, std::expected<std::string, HttpRefusal> body) mutable {
    answer_console_request(c, state, decided, std::move(body));
  });
}

std::expected<void, std::string> start_console_server(std::string_view listen_address,
                                                      const std::filesystem::path& workspace,
                                                      const std::filesystem::path& duckdb_program,
                                                      std::shared_ptr<ConsoleServerState> state,
                                                      bool open, ConsoleServerHooks hooks) {
  auto listener = tcp_listener_bind(listen_address);
  if (!listener) {
    std::string reason = listener.error();
    if (reason == "could not resolve to any addresses") reason = "could not resolve to any address";
    return std::unexpected(fmt::format("bind {}: {}", listen_address, reason));
  }
  std::fprintf(stderr, "sorbel-runner: management console on http://%.*s\n",
               static_cast<int>(listen_address.size()), listen_address.data());
  std::fprintf(stderr, "sorbel-runner: workspace %s\n", workspace.string().c_str());
  std::fprintf(stderr, "sorbel-runner: DuckDB %s\n", duckdb_program.string().c_str());
  std::fprintf(stderr, "%s\n",
               open ? "sorbel-runner: no token set; reachable only from this machine"
                    : "sorbel-runner: sign-in required");
  std::fflush(stderr);
  if (hooks.listening) hooks.listening(listener->address());

  HttpServeOptions options = browser_serve_options(kConsoleWriteTimeout);
  options.stop_requested = hooks.stop_requested ? hooks.stop_requested : [] { return false; };
  auto served = serve_with_threads(*listener, options, [state](HttpConnection& connection) {
    serve_console_connection(connection, *state);
  });
  if (!served) return std::unexpected(fmt::format("serve: {}", served.error()));
  return {};
}

}  // namespace sorbel
