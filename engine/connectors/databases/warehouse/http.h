#pragma once
// How the Snowflake and Databricks clients send a request and wait for a statement, and how
// their sinks send a run's rows in batches. Both
// services speak JSON over HTTPS through the shared agent, word their failures alike
// ("{service} HTTP transport to {url}: {}", "{service} HTTP {status} from {url}: {}",
// "{service} response not JSON: {}"), never retry, and poll a running statement a bounded number
// of times. A URL in a message never carries user information.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/warehouse/sql.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"

namespace sorbel {

// The most one answer may hold in memory. Result partitions and chunks of both services are
// tens of megabytes at most; a peer that sends more fails the request instead of filling the
// process.
inline constexpr std::size_t kWarehouseAnswerCap = std::size_t{256} << 20;
// Characters of an error answer that a message quotes.
inline constexpr std::size_t kWarehouseQuoteChars = 300;

// How a running statement is waited for: `tries` status requests, `interval` apart, the first at
// once. The run's stop flag (may be null) ends the wait between polls and a request in flight.
struct StatementWait {
  std::chrono::milliseconds interval{500};
  int tries = 60;
  const std::atomic<bool>* cancel = nullptr;
};

// The wait a stage's settings ask for: the defaults, with "poll_interval_ms" (a non-negative
// integer) in place of the interval when present, so tests need not sleep.
StatementWait statement_wait_of(const Json& settings, const std::atomic<bool>* cancel);

// A statements URL the node gives itself, checked: Config "{word}: endpoint {} must begin with
// http:// or https://" (the URL without its user information) for any other scheme, since the
// HTTP client behind the agent reads file:// and others too.
Result<std::string> warehouse_own_endpoint(std::string_view word, const std::string& endpoint);

// Sends `request` through the shared agent with the run's stop flag (`cancel`, may be null).
// Cancelled when the stop ended it; Query "{service} HTTP transport to {url}: {}" for no answer
// (an answer larger than kWarehouseAnswerCap included: "the answer is larger than {} bytes");
// Query "{service} HTTP {status} from {url}: {}" with the first kWarehouseQuoteChars characters
// of the body for a status of 400 or above; otherwise the answer.
Result<HttpResponse> send_warehouse_request(std::string_view service, HttpRequest request,
                                            const std::atomic<bool>* cancel);

// The body parsed as one JSON value, or Query "{service} response not JSON: {}".
Result<Json> warehouse_response_json(std::string_view service, const HttpResponse& response);

// Sends `rows` in batches of `batch_size` rows through `submit`, one warehouse_batch_statement
// each, in order. The stop flag `cancel` (may be null) is read before every batch: Cancelled. A
// batch's Query failure comes back with its place in the write (with_batch_progress: the batch,
// the number of batches and the rows already written); any other failure unchanged. Returns the
// rows written.
Result<std::uint64_t> send_warehouse_batches(const WarehouseWrite& write, std::span<const JsonValue> rows,
                                             std::uint64_t batch_size, const std::atomic<bool>* cancel,
                                             const std::function<Result<void>(const std::string& statement)>& submit);

// Sleeps the wait's interval in short steps; Cancelled as soon as the stop flag is set.
Result<void> wait_before_next_poll(const StatementWait& wait);

// The first `chars` characters of `body` (invalid UTF-8 replaced), for quoting in a message.
std::string warehouse_body_excerpt(std::string_view body, std::size_t chars = kWarehouseQuoteChars);

// The text at a JSON pointer ("/status/state") when it is a string; none otherwise.
std::optional<std::string> json_text_at(const Json& value, std::string_view pointer);

}  // namespace sorbel
