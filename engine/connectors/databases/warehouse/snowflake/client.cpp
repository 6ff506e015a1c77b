#include "engine/connectors/databases/warehouse/snowflake/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/url/url_text.h"
#include "engine/base/url/userinfo.h"

namespace sorbel {

namespace {

constexpr std::string_view kSnowflakeService = "Snowflake";

HttpRequest snowflake_http_request(std::string_view method, const std::string& url,
                                   const SnowflakeCredential& credential, bool with_body) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers.emplace_back("Authorization", credential.authorization);
  request.headers.emplace_back("Accept", "application/json");
  if (with_body) request.headers.emplace_back("Content-Type", "application/json");
  if (credential.keypair) request.headers.emplace_back("X-Snowflake-Authorization-Token-Type", "KEYPAIR_JWT");
  return request;
}

bool sf_has_member(const Json& answer, const char* key) { return answer.is_object() && answer.contains(key); }

}  // namespace

std::optional<std::string> snowflake_account_refusal(std::string_view account) {
  if (is_plain_host_text(account)) return std::nullopt;
  return fmt::format("account {} may hold only letters, digits, '.', '_' and '-'", debug_quoted(account));
}

Result<std::string> snowflake_statements_url(std::string_view account, const std::optional<std::string>& endpoint) {
  if (endpoint) return warehouse_own_endpoint("snowflake", *endpoint);
  if (auto refusal = snowflake_account_refusal(account)) return config_error("snowflake: " + *refusal);
  return fmt::format("https://{}{}{}", account, kSnowflakeAccountDomain, kSnowflakeStatementsPath);
}

Result<Json> snowflake_request(std::string_view method, const std::string& url, const SnowflakeCredential& credential,
                               const std::optional<std::string>& body, const std::atomic<bool>* cancel) {
  HttpRequest request = snowflake_http_request(method, url, credential, body.has_value());
  if (body) request.body = *body;
  TRY_ASSIGN(HttpResponse response, send_warehouse_request(kSnowflakeService, std::move(request), cancel));
  return warehouse_response_json(kSnowflakeService, response);
}

Result<Json> snowflake_poll_statement(const std::string& statements_url, const SnowflakeCredential& credential,
                                      const std::string& handle, const StatementWait& wait) {
  const std::string status_url = statements_url + "/" + handle;
  for (int attempt = 0; attempt < wait.tries; ++attempt) {
    TRY_ASSIGN(Json answer, snowflake_request("GET", status_url, credential, std::nullopt, wait.cancel));
    if (sf_has_member(answer, "data")) return answer;
    TRY(wait_before_next_poll(wait));
  }
  return query_error(fmt::format("Snowflake statement {} did not complete within 30s of polling", handle));
}

std::string snowflake_statement_body(std::string_view statement, const std::optional<std::string>& database,
                                     const std::optional<std::string>& schema,
                                     const std::optional<std::string>& warehouse,
                                     const std::optional<std::string>& role) {
  Json body{{"statement", statement}, {"timeout", 60}};
  if (database) body["database"] = *database;
  if (schema) body["schema"] = *schema;
  if (warehouse) body["warehouse"] = *warehouse;
  if (role) body["role"] = *role;
  return json_to_compact(body);
}

Result<void> snowflake_submit_statement(const SnowflakeStatementTarget& target, const std::string& statements_url,
                                        const SnowflakeCredential& credential, std::string_view statement,
                                        const StatementWait& wait) {
  const std::string body =
      snowflake_statement_body(statement, target.database, target.schema, target.warehouse, target.role);
  HttpRequest request = snowflake_http_request("POST", statements_url, credential, true);
  request.body = body;
  TRY_ASSIGN(HttpResponse response, send_warehouse_request(kSnowflakeService, std::move(request), wait.cancel));
  // A success answer that is not JSON says nothing against the statement.
  Json answer = parse_json_text(response.body).value_or(Json::object());
  const std::string state = json_member_text(answer, "sqlState");
  const std::string message = json_member_text(answer, "message");
  if (!message.empty() && !state.empty() && state != "00000")
    return query_error(fmt::format("Snowflake statement failed: {} (sqlState {})", warehouse_body_excerpt(message),
                                   state));
  if (sf_has_member(answer, "data")) return {};
  if (std::string handle = json_member_text(answer, "statementHandle"); !handle.empty()) {
    TRY(snowflake_poll_statement(statements_url, credential, handle, wait));
  }
  return {};
}

}  // namespace sorbel
