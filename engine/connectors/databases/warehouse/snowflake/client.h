#pragma once
// The Snowflake SQL API as the Snowflake stages use it: a statement posted as JSON to the
// account's statements endpoint, answered with its first result partition or with a handle
// that is polled until the result is there. Each call is one blocking exchange through the
// shared HTTP agent; nothing is kept between calls and nothing is retried.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/warehouse/http.h"
#include "engine/error.h"

namespace sorbel {

// Where the default statements URL puts the account identifier: "https://{account}{domain}{path}".
inline constexpr std::string_view kSnowflakeAccountDomain = ".snowflakecomputing.com";
inline constexpr std::string_view kSnowflakeStatementsPath = "/api/v2/statements";

// The account identifier becomes the host of the statements URL, so it may hold only ASCII
// letters, digits, ".", "_" and "-": anything else (a "/", "@", ":" or space) would send the
// request, and its token, elsewhere. The refusal text names the setting, for the compiler and
// the stages: "account {value} may hold only letters, digits, '.', '_' and '-'".
std::optional<std::string> snowflake_account_refusal(std::string_view account);

// The endpoint when set, else the account's default statements URL. Config errors "snowflake:
// {refusal}" for an account that is no host name, and "snowflake: endpoint {} must begin with
// http:// or https://" (the HTTP client behind the agent reads file:// and other schemes too).
Result<std::string> snowflake_statements_url(std::string_view account, const std::optional<std::string>& endpoint);

// What one request signs in with: the Authorization value and whether it is a key-pair token,
// whose requests also carry "X-Snowflake-Authorization-Token-Type: KEYPAIR_JWT".
struct SnowflakeCredential {
  std::string authorization;
  bool keypair = false;
};

// One request with the headers Authorization, Accept ("application/json"), Content-Type
// ("application/json", only with a body) and the token-type header for a key pair, in that
// order. Errors: Cancelled, Query "Snowflake HTTP transport to {}: {}", "Snowflake HTTP {} from
// {}: {}", "Snowflake response not JSON: {}".
Result<Json> snowflake_request(std::string_view method, const std::string& url, const SnowflakeCredential& credential,
                               const std::optional<std::string>& body, const std::atomic<bool>* cancel);

// GETs "{statements_url}/{handle}" until an answer has "data" (returned), at most wait.tries
// times, wait.interval apart, the first at once; request errors end it unchanged; Cancelled when
// the stop comes between polls; after the last try Query "Snowflake statement {} did not complete
// within 30s of polling" with the handle.
Result<Json> snowflake_poll_statement(const std::string& statements_url, const SnowflakeCredential& credential,
                                      const std::string& handle, const StatementWait& wait);

// Where a statement runs: the database and schema always sent, the warehouse and role when set.
struct SnowflakeStatementTarget {
  std::string database;
  std::string schema;
  std::optional<std::string> warehouse;
  std::optional<std::string> role;
};

// The compact body {"statement", "timeout": 60, "database", "schema", "warehouse", "role"} with
// the two last only when set; the source leaves the database and schema out when the node does.
std::string snowflake_statement_body(std::string_view statement, const std::optional<std::string>& database,
                                     const std::optional<std::string>& schema,
                                     const std::optional<std::string>& warehouse,
                                     const std::optional<std::string>& role);

// Posts one statement whose rows are not needed (the sink's DDL and DML) and waits for it:
// an answer whose "message" is not empty and whose "sqlState" is neither empty nor "00000" is
// Query "Snowflake statement failed: {message, 300 characters} (sqlState {})"; one without
// "data" but with a "statementHandle" is polled; a success answer that is not JSON counts as
// success. Other errors as snowflake_request.
Result<void> snowflake_submit_statement(const SnowflakeStatementTarget& target, const std::string& statements_url,
                                        const SnowflakeCredential& credential, std::string_view statement,
                                        const StatementWait& wait);

}  // namespace sorbel
