#pragma once
// How the connectors of this family that talk to HTTP APIs send a request and read its answer.
// Every request ends in one of three ways, told apart here: a transport failure (no answer), a
// status failure (an answer of 400 or above, whose body is quoted cut to a prefix) or an answer
// below 400, whose body is then read. Each connector words its failures with its own texts
// (ServiceHttpWords); the URL in a message never carries user information, and no header value
// is ever quoted.
//
// Requests go through the shared HTTP agent (engine/context/http_agent.h), so the workspace
// policy's host checks and the run's stop flag apply to each of them.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/json_value.h"
#include "engine/context/http_agent.h"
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

// A request whose successful answer is read into memory up to a cap: a service that answers
// with more than a stage can hold fails the request instead of filling the process's memory.
struct CappedAnswer {
  // The agent's outcome; the body of a 2xx answer is the whole body when it fit the cap.
  std::expected<HttpResponse, HttpTransportError> outcome;
  // The 2xx body ran past the cap: the transfer was stopped and `outcome` is a transport failure
  // of kind Aborted.
  bool too_big = false;

  // True when the run's stop flag ended the request.
  bool stopped() const { return !outcome && outcome.error().kind == HttpTransportError::Kind::Stopped; }
  // The transport failure as a message: "the answer is larger than {cap} bytes", or the
  // client's text without any URL's user information. Only for a failed outcome.
  std::string transport_text(std::size_t cap) const;
};

// Sends `request` on `agent`, keeping at most `cap` bytes of a 2xx answer's body (answers of
// other statuses are kept as the agent keeps them: at most 1 MiB of one of 400 or above).
// The request's own body_sink is replaced.
CappedAnswer send_with_body_cap(const HttpAgent& agent, HttpRequest request, std::size_t cap);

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
