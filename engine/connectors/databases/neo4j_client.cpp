/*
 * Builds the address and the POST request of one Query API call and turns an error body into a
 * short message. The caller adds the body to the request and sends it; nothing here does network
 * work or keeps state.
 */
#include "engine/connectors/databases/neo4j_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/json_text.h"
#include "engine/base/utf8.h"

namespace sorbel {

std::string neo4j_query_url(std::string_view endpoint, std::string_view database) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return fmt::format("{}/db/{}/query/v2", endpoint, database);
}

HttpRequest neo4j_query_request(const std::optional<std::string>& user, const std::optional<std::string>& password,
                                std::string url) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // A user without a password still sends the colon: for user "neo4j" the encoded text is
  // "neo4j:".
  if (user)
    request.headers.emplace_back("Authorization",
                                 "Basic " + encode_base64(*user + ":" + password.value_or(std::string())));
  return request;
}

std::string neo4j_error_text(std::string_view body) {
  auto parsed = parse_json_text(body);
  if (parsed && parsed->is_object()) {
    auto errors = parsed->find("errors");
    if (errors != parsed->end() && errors->is_array() && !errors->empty()) {
      const Json& first = (*errors)[0];
      if (first.is_object()) {
        auto message = first.find("message");
        // "error" is read only when "message" is absent; a "message" that is not text leads to the
        // body text below.
        if (message != first.end()) {
          if (message->is_string()) return message->get<std::string>();
        } else if (auto error = first.find("error"); error != first.end() && error->is_string()) {
          return error->get<std::string>();
        }
      }
    }
  }
  // The copy into std::string is made within this expression, while the temporary from utf8_lossy
  // still exists.
  return std::string(utf8_prefix(utf8_lossy(body), 300));
}

}  // namespace sorbel
