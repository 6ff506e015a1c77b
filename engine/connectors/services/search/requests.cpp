/*
 * Builds the search stages' requests and turns each outcome into either a whole answer below
 * status 400 or an error worded by the caller's table. The Elastic call writes its body, goes
 * through the capped send and parses what comes back. The Manticore helpers work at the two ends
 * of an exchange: one prepares a request, the other reads a bulk answer, and the send between them
 * is left to the caller.
 */
#include "engine/connectors/services/search/requests.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/url/userinfo.h"

namespace sorbel {

Result<HttpResponse> send_search_request(HttpRequest request, const ServiceHttpWords& words,
                                         const std::atomic<bool>* stop, std::size_t max_answer_bytes) {
  request.stop = stop;
  // Copied first, because the request is moved into the send and both error texts below still need
  // its URL.
  const std::string url = request.url;
  CappedAnswer answer = send_with_body_cap(http_agent(), std::move(request), max_answer_bytes);
  // Tested ahead of the outcome, so that a raised stop flag reports Cancelled and not a transport
  // failure.
  if (answer.stopped()) return cancelled_error();
  if (!answer.outcome)
    return query_error(fmt::format(fmt::runtime(words.transport), url_for_display(url),
                                   answer.transport_text(max_answer_bytes)));
  if (answer.outcome->status >= 400)
    return query_error(fmt::format(fmt::runtime(words.status), answer.outcome->status, url_for_display(url),
                                   service_body_prefix(answer.outcome->body, words.status_body_chars)));
  return std::move(*answer.outcome);
}

Result<Json> elastic_request(std::string_view url, const std::optional<std::string>& api_key, const Json& body,
                             const std::atomic<bool>* stop) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8.
    text = body.dump();
  } catch (const Json::exception& e) {
    // Sending some other body would run another search than the one asked for.
    return query_error(fmt::format("Elastic request body cannot be written as JSON: {}", e.what()));
  }
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (api_key) request.headers.emplace_back("Authorization", "ApiKey " + *api_key);
  request.body = text;
  TRY_ASSIGN(const HttpResponse answer, send_search_request(std::move(request), kElasticHttpWords, stop));
  return service_response_json(answer, kElasticHttpWords);
}

HttpRequest manticore_request(const std::optional<std::string>& username, const std::optional<std::string>& password,
                              std::string url) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"}};
  // A user name without a password still signs in: "ann" alone is encoded as "ann:". A password
  // without a user name is ignored.
  if (username)
    request.headers.emplace_back("Authorization",
                                 "Basic " + encode_base64(*username + ":" + password.value_or(std::string())));
  return request;
}

std::vector<std::string> manticore_bulk_errors(const Json& items) {
  std::vector<std::string> errors;
  if (!items.is_array()) return errors;
  for (const Json& item : items) {
    if (!item.is_object() || item.empty()) continue;
    // The action's name is not checked, so insert and replace items read alike:
    // {"insert":{"error":"x"}} gives "x". The empty test above is needed because begin() of an
    // empty object has no value to read.
    const Json& action = item.begin().value();
    if (!action.is_object()) continue;
    auto error = action.find("error");
    if (error == action.end()) continue;
    errors.push_back(error->is_string() ? error->get<std::string>() : error->dump());
  }
  return errors;
}

}  // namespace sorbel
