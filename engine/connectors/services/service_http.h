#pragma once
// How the connectors of this family that talk to HTTP APIs send a request and read its answer.
// Every request ends in one of three ways, told apart here: a transport failure (no answer), a
// status failure (an answer of 400 or above, whose body is quoted cut to a prefix) or an answer
// below 400, whose body is then read. Each connector words its failures with its own texts
// (ServiceHttpWords); the URL in a message never carries user information, and no header value
// is ever quoted.
//
// Requests go through the shared HTTP agent (engine/context/http/agent.h), so the workspace
// policy's host checks and the run's stop flag apply to each of them; an answer read into
// memory is capped through send_with_body_cap (engine/context/http/capped_answer.h).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/context/http/agent.h"
#include "engine/context/http/capped_answer.h"
#include "engine/error.h"

namespace sorbel {

// A connector's failure texts. `transport` takes the URL and the client's message; `status`
// takes the status number, the URL and the first `status_body_chars` characters of the body;
// `not_json` takes the parser's error ("Failed to read JSON: ...").
struct ServiceHttpWords {
  std::string_view transport;
  std::string_view status;
  std::size_t status_body_chars;
  std::string_view not_json;
};

inline constexpr ServiceHttpWords kRestSourceHttpWords{"REST HTTP transport to {}: {}", "REST HTTP {} from {}: {}",
                                                       300, "REST response not JSON: {}"};
// The REST sink never reads its answers' bodies, so it has no not-JSON text.
inline constexpr ServiceHttpWords kRestSinkHttpWords{"HTTP transport error to {}: {}", "HTTP {} from {}: {}", 200,
                                                     "{}"};
inline constexpr ServiceHttpWords kElasticHttpWords{"Elastic HTTP transport to {}: {}", "Elastic HTTP {} from {}: {}",
                                                    300, "Elastic response not JSON: {}"};
inline constexpr ServiceHttpWords kManticoreHttpWords{"Manticore HTTP transport to {}: {}",
                                                      "Manticore HTTP {} from {}: {}", 300,
                                                      "Manticore response not JSON: {}"};
inline constexpr ServiceHttpWords kQdrantHttpWords{"qdrant transport to {}: {}", "qdrant HTTP {} from {}: {}", 300,
                                                   "qdrant: response not JSON: {}"};
inline constexpr ServiceHttpWords kWeaviateHttpWords{"weaviate transport to {}: {}", "weaviate HTTP {} from {}: {}",
                                                     300, "weaviate: response not JSON: {}"};
inline constexpr ServiceHttpWords kMilvusHttpWords{"milvus transport to {}: {}", "milvus HTTP {} from {}: {}", 300,
                                                   "milvus: response not JSON: {}"};

// Sends `request` on `agent`. A transport failure is Query `words.transport`, except a stopped
// request (the run's cancel flag), which is Cancelled; an answer of 400 or above is Query
// `words.status`; any other answer is returned whole.
Result<HttpResponse> send_service_request(const HttpAgent& agent, const HttpRequest& request,
                                          const ServiceHttpWords& words);

// The most a JSON answer of the Salesforce and DHIS2 stages may hold; their answers carry one
// outcome per record of a request, a few hundred bytes each.
inline constexpr std::size_t kServiceAnswerCap = std::size_t{64} << 20;

// The whole body parsed as one JSON value (objects keep their member order; at most 127 levels
// of nesting), or Query "Failed to read JSON: {}" with the parser's message.
Result<Json> http_response_json(const HttpResponse& response);

// http_response_json, its failure worded as `words.not_json`.
Result<Json> service_response_json(const HttpResponse& response, const ServiceHttpWords& words);

// The first `chars` characters (not bytes) of a body, for quoting in a message; a body that is
// not valid UTF-8 cannot be read as text and is quoted as empty.
std::string service_body_prefix(std::string_view body, std::size_t chars);

// `endpoint` without any trailing "/", for the connectors that append a fixed path to a base.
std::string_view endpoint_without_trailing_slashes(std::string_view endpoint);

}  // namespace sorbel
