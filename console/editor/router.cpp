#include "console/editor/router.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/command_bridge.h"
#include "console/editor/file_api.h"
#include "console/editor/run_permission.h"
#include "console/editor/static_files.h"
#include "console/identity/access.h"
#include "console/identity/sign_in_throttle.h"
#include "console/page/sign_in.h"
#include "console/server/gate.h"
#include "console/server/health_probe.h"
#include "console/server/request_origin.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/doc/doc_writer.h"
#include "engine/exec/engine_context.h"
#include "engine/records/audit_log.h"
#include "engine/sqltools/schema_detect.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

constexpr std::string_view kWebCommandPrefix = "/api/cmd/";
constexpr std::string_view kWebFilePrefix = "/api/fs/";

void web_audit(const WebEditorState& state, const ConsoleIdentity* identity, std::string_view action,
               std::string_view target, AuditOutcome outcome) {
  std::shared_ptr<const ConsoleIdentity> who;
  if (identity) who = std::make_shared<const ConsoleIdentity>(*identity);
  append_audit_entry(state.workspace, who, action, target, outcome);
}

ConsoleResponse web_throttled(std::int64_t wait) {
  ConsoleResponse response = answer_json_error(
      "429 Too Many Requests",
      fmt::format("too many wrong tokens from this address; try again in {} seconds", wait));
  response.headers.push_back(fmt::format("Retry-After: {}", wait));
  response.answer_after = kWrongTokenAnswerDelay;
  return response;
}

// The public routes other than the probes: every one of them is a token sign-in here (the
// editor has no setup page and no OIDC login).
ConsoleResponse web_sign_in(const ConsoleRequest& request, WebEditorState& state) {
  ConsoleAccess& access = *state.access;
  Json body = Json::parse(request.body, nullptr, false);
  std::string token;
  if (body.is_object() && body.contains("token") && body["token"].is_string())
    token = body["token"].get<std::string>();
  // Each wrong token costs an Argon2 check per account: an address that keeps sending them
  // waits before the next is checked.
  const std::string address = throttle_address(access, request);
  if (!token.empty())
    if (const std::int64_t wait = access.throttle.wait_seconds(address, access.now()); wait > 0)
      return web_throttled(wait);
  auto signed_in = sign_in_with_token(access, token);
  if (!signed_in) {
    web_audit(state, nullptr, "session.sign_in", "editor", AuditOutcome::Unauthenticated);
    if (signed_in.error().outcome == TokenCheck::Busy) return token_checks_busy_response();
    if (!token.empty()) access.throttle.record_failure(address, access.now());
    return answer_json_error("401 Unauthorized", "that token was not accepted");
  }
  if (!*signed_in) return session_store_failed_response(signed_in->error());
  const SignedIn& session = **signed_in;
  web_audit(state, &session.identity, "session.sign_in", "editor", AuditOutcome::Allowed);
  return signed_in_response(session, request.forwarded_proto);
}

ConsoleResponse web_inspect_source(const Json& args, WebEditorState& state, const ConsoleIdentity& caller) {
  if (!args.is_object() || !args.contains("format") || !args["format"].is_string() ||
      args["format"].get_ref<const std::string&>().empty())
    return answer_json_error("400 Bad Request", "inspect: missing format");
  const std::string format = args["format"].get<std::string>();
  Json options = args.contains("options") ? args["options"] : Json::object();
  // The sample rows would show the file: a protected one is not inspected, whatever names it.
  if (options.is_object())
    if (auto path = options.find("path"); path != options.end() && path->is_string()) {
      // A relative path is judged where DuckDB reads it (the server's folder) and in the workspace.
      const std::filesystem::path named(path->get<std::string>());
      auto kind = protected_file_kind_anywhere(named);
      if (!kind && named.is_relative()) kind = protected_file_kind_anywhere(state.workspace / named);
      if (kind) return answer_json_error("400 Bad Request", protected_file_message(*kind));
    }
  if (auto merged = resolve_connection_ref(state.workspace, "src." + format, options); !merged)
    return answer_json_error("400 Bad Request", merged.error().message());
  EngineContext ctx = editor_analysis_handle(state, caller);
  auto probe = autodetect_source_schema(ctx, format, options);
  if (!probe) return answer_json_error("422 Unprocessable Entity", probe.error().message());
  Json rows = Json::array();
  for (const JsonValue& row : probe->rows) rows.push_back(*row);
  return answer_json(Json{{"columns", serialize_column(probe->columns)}, {"sampleRows", std::move(rows)}});
}

}  // namespace

ConsoleResponse route_web_request(const ConsoleRequest& request, WebEditorState& state) {
  const bool is_post = request.method == "POST";
  const bool api = request.path.starts_with("/api/");
  if (auto refused = request_origin_refusal(request, state.listen_host)) return std::move(*refused);

  if (is_public_route(request.method, request.path)) {
    if (auto probe = answer_health_probe(request.path, state.workspace, std::nullopt)) return std::move(*probe);
    return web_sign_in(request, state);
  }

  std::optional<std::string_view> command;
  std::optional<std::string_view> file_op;
  const std::string_view path = request.path;
  if (path.starts_with(kWebCommandPrefix)) command = path.substr(kWebCommandPrefix.size());
  if (path.starts_with(kWebFilePrefix)) file_op = path.substr(kWebFilePrefix.size());
  // Writing a workspace file is deploying: a pipeline file written here is one the console and
  // the scheduler run, and other files (connections, context variables, components) change
  // what the deployed pipelines run. Reading stays the operator's.
  const bool changes_files = is_post && file_op && (*file_op == "write" || *file_op == "mkdir" || *file_op == "remove");
  const ConsoleRole minimum = (command && command->starts_with("connection")) || changes_files
                                  ? ConsoleRole::Admin
                                  : ConsoleRole::Operator;
  const std::string_view action = api ? "editor.api" : "editor.open";

  // The front end's own files hold nothing of the workspace and load by navigation, where a
  // page cannot send its session's secret: the cookie alone opens them, and nothing else.
  const bool front_end = request.method == "GET" && !api;
  CredentialVerdict verdict =
      check_request_credentials(*state.access, request, front_end ? SessionUse::PageOnly : SessionUse::Api);
  if (verdict.answer) {
    web_audit(state, nullptr, action, path, AuditOutcome::Unauthenticated);
    return std::move(*verdict.answer);
  }
  std::optional<ConsoleIdentity>& identity = verdict.identity;
  if (!identity) {
    web_audit(state, nullptr, action, path, AuditOutcome::Unauthenticated);
    if (front_end)
      return make_response("401 Unauthorized", "text/html; charset=utf-8", std::string(sign_in_page()));
    return answer_json_error("401 Unauthorized", "sign in to use the editor");
  }
  if (identity->role < minimum) {
    web_audit(state, &*identity, action, path, AuditOutcome::Denied);
    return answer_forbidden(fmt::format("this needs the {} role; you have {}", console_role_name(minimum),
                                        console_role_name(identity->role)));
  }
  if (is_post) web_audit(state, &*identity, action, path, AuditOutcome::Allowed);

  if (is_post && command) {
    try {
      return dispatch_editor_command(state, *identity, *command, request.body);
    } catch (...) {
      // A command's fault ends that request, never the connection thread or the server.
      return answer_json_error("500 Internal Server Error",
                               fmt::format("command '{}' failed unexpectedly", *command));
    }
  }
  if (is_post && file_op)
    return web_file_api(state.workspace, *file_op, request.body, identity->role, state.answer_budget);
  if (is_post && path == "/api/inspect")
    return web_inspect_source(Json::parse(request.body, nullptr, false), state, *identity);
  return serve_web_static_file(state.dist, path);
}

}  // namespace sorbel
