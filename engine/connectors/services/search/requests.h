#pragma once
// The request layer under the search-engine and vector-store stages: one Elasticsearch or
// OpenSearch search call, the preparation of a Manticore request with its optional Basic
// sign-in, the per-item errors of a Manticore bulk answer, and the capped send that every one
// of these stages goes through.
//
// Secrets (API keys, passwords) travel only in the headers of a request; no message built here
// quotes a header, and URLs lose their user information (service_http.h).

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/services/service_http.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"

namespace sorbel {

// The largest answer a search or vector-store stage reads. One page is at most a page size of
// hits, so an answer past this is a runaway peer or a wrong page size, and it fails instead of
// filling memory.
inline constexpr std::size_t kSearchMaxAnswerBytes = std::size_t{256} << 20;

// Sends `request` on the default agent, stopped by `stop` (the run's cancel flag; may be null),
// and returns an answer below 400 with its whole body. Failures as send_service_request's, and
// Query `words.transport` with "the answer is larger than {max_answer_bytes} bytes" for a body
// past the cap.
Result<HttpResponse> send_search_request(HttpRequest request, const ServiceHttpWords& words,
                                         const std::atomic<bool>* stop,
                                         std::size_t max_answer_bytes = kSearchMaxAnswerBytes);

// One search call: POST `url` with "Content-Type" and "Accept" set to "application/json",
// "Authorization" set to "ApiKey {key}" when `api_key` is given, and `body` as compact JSON.
// Returns the answer parsed, or Query "Elastic HTTP transport to {url}: {}", "Elastic HTTP
// {status} from {url}: {first 300 characters}", "Elastic response not JSON: {}". Cancelled when
// `stop` is raised.
Result<Json> elastic_request(std::string_view url, const std::optional<std::string>& api_key, const Json& body,
                             const std::atomic<bool>* stop);

// A POST to `url` with "Accept: application/json" and, with a user name, "Authorization" set
// to "Basic " and the padded standard Base64 of "{username}:{password}" (an absent password is
// empty). The caller adds its content type and body. Never fails.
HttpRequest manticore_request(const std::optional<std::string>& username, const std::optional<std::string>& password,
                              std::string url);

// The error texts of the items of a Manticore /bulk answer, in order: for each item that is a
// non-empty object, the "error" member of its first member's value (the action object), a
// string as its content and any other value as compact JSON. Items of any other shape, and
// `items` that is not an array, give nothing.
std::vector<std::string> manticore_bulk_errors(const Json& items);

}  // namespace sorbel
