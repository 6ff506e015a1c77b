/*
 * Shared plumbing for service stages: sends a request, parses the answer and shapes error texts
 * from a per-service word table. Sending and parsing are separate steps, so a caller parses only
 * an answer that already passed the status check.
 */
#include "engine/connectors/services/service_http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"

namespace sorbel {

Result<HttpResponse> send_service_request(const HttpAgent& agent, const HttpRequest& request,
                                          const ServiceHttpWords& words) {
  auto answer = agent.send(request);
  const std::string shown_url = url_for_display(request.url);
  if (!answer) {
    // A stopped send is the run's own cancellation, so it must not be reported as a failed query.
    if (answer.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
    // The transport's message goes through the same URL clean-up, since it may quote the address
    // with its user information.
    return query_error(fmt::format(fmt::runtime(words.transport), shown_url, url_for_display(answer.error().message)));
  }
  if (answer->status >= 400)
    return query_error(fmt::format(fmt::runtime(words.status), answer->status, shown_url,
                                   service_body_prefix(answer->body, words.status_body_chars)));
  return std::move(*answer);
}

Result<Json> http_response_json(const HttpResponse& response) {
  // The house reader bounds the nesting (127 levels): a body of a few megabytes of "[" would
  // otherwise nest deep enough to exhaust the stack of whatever walks the value next.
  auto parsed = parse_json_text(response.body);
  if (!parsed) return query_error(fmt::format("Failed to read JSON: {}", parsed.error()));
  return std::move(*parsed);
}

Result<Json> service_response_json(const HttpResponse& response, const ServiceHttpWords& words) {
  auto parsed = http_response_json(response);
  // Wraps the parser's message in the service's own wording.
  if (!parsed) return query_error(fmt::format(fmt::runtime(words.not_json), parsed.error().message()));
  return parsed;
}

std::string service_body_prefix(std::string_view body, std::size_t chars) {
  // A body that is not valid UTF-8, such as binary data, is left out of the message entirely.
  if (!is_valid_utf8(body)) return {};
  return std::string(utf8_prefix(body, chars));
}

std::string_view endpoint_without_trailing_slashes(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return endpoint;
}

}  // namespace sorbel
