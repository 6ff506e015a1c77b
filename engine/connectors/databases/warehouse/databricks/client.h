#pragma once
// The Databricks SQL Statement Execution API as the Databricks stages use it: a statement posted
// as JSON to the workspace's statements endpoint, waited for by polling its status URL while it
// is pending or running, its result read inline chunk by chunk. Each call is one blocking
// exchange through the shared HTTP agent; nothing is retried.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/warehouse/http.h"
#include "engine/error.h"

namespace sorbel {

// The endpoint when set, else "https://{workspace}/api/2.0/sql/statements/". Config error
// "databricks: endpoint {} must begin with http:// or https://" for an endpoint of another scheme
// (the HTTP client behind the agent reads file:// and others too).
Result<std::string> databricks_statements_url(std::string_view workspace, const std::optional<std::string>& endpoint);

// The compact body {"statement", "warehouse_id", "catalog", "schema", "wait_timeout": "{}s",
// "on_wait_timeout": "CONTINUE"}, catalog and schema only when set.
std::string databricks_statement_body(std::string_view statement, std::string_view warehouse_id,
                                      const std::optional<std::string>& catalog,
                                      const std::optional<std::string>& schema, std::uint64_t wait_seconds);

// One request with the headers Authorization, Accept ("application/json") and, with a body,
// Content-Type ("application/json"). Errors: Cancelled, Query "Databricks HTTP transport to {}:
// {}", "Databricks HTTP {} from {}: {}", "Databricks response not JSON: {}".
Result<Json> databricks_request(std::string_view method, const std::string& url, const std::string& authorization,
                                const std::optional<std::string>& body, const std::atomic<bool>* cancel);

// "/status/state", "UNKNOWN" when absent or not a text; and "/status/error/message" or
// "(no message)".
std::string databricks_state(const Json& answer, std::string_view when_missing = "UNKNOWN");
std::string databricks_error_message(const Json& answer);

// GETs `status_url` until its state is "SUCCEEDED" (that answer is returned), waiting while it is
// "PENDING" or "RUNNING", at most wait.tries times, wait.interval apart, the first at once. Any
// other state: Query "Databricks statement state {}: {}". After the last try: Query "Databricks
// statement at {} did not succeed within 30s of polling". Request errors unchanged; Cancelled
// when the stop comes between polls.
Result<Json> databricks_poll_statement(const std::string& status_url, const std::string& authorization,
                                       const StatementWait& wait);

// The next entry of a result column list (from `pos`) whose "name" is a string; entries without
// one are skipped. None at the end.
std::optional<std::string> next_named_column(std::span<const Json> columns, std::size_t& pos);

// Where a chunk link of a result is fetched: the workspace host, or the endpoint's scheme and
// host, followed directly by the link. The link comes from the service and the request carries
// the token, so it must be a path on that host: one that does not begin with a single "/" is
// refused (Query "databricks chunk follower: the chunk link {} is not a path on the
// workspace host").
Result<std::string> databricks_chunk_url(std::string_view workspace, const std::optional<std::string>& endpoint,
                                         std::string_view link);

}  // namespace sorbel
