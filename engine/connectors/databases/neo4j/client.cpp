/*
 * Builds the address and the POST request of one query and sorts what comes back. A caller checks
 * the database name, builds the URL, takes a request that has its headers but no body, and fills
 * in the body before sending. neo4j_answer_kind then classes the parsed answer, and
 * neo4j_error_text draws a message out of a bad one. No state is kept between calls.
 */
#include "engine/connectors/databases/neo4j/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/json/text.h"
#include "engine/connectors/databases/service_answers.h"
#include "engine/context/s3/signing.h"

namespace sorbel {

std::string neo4j_query_url(std::string_view endpoint, std::string_view database) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  // AWS's encoding is RFC 3986's: the unreserved bytes stay, every other one is escaped.
  return fmt::format("{}/db/{}/query/v2", endpoint, aws_uri_encode(database, false));
}

Result<void> check_neo4j_database(std::string_view database) {
  // Percent-encoding leaves dots as they are, so these two names would reach the URL unchanged;
  // callers run this check before neo4j_query_url.
  if (database.empty() || database == "." || database == "..")
    return config_error(fmt::format("neo4j: \"{}\" is not a database name", database));
  return {};
}

Neo4jAnswer neo4j_answer_kind(const Json& answer) {
  if (!answer.is_object()) return Neo4jAnswer::Unknown;
  // Errors are looked at before data, so an answer holding both is Failed. An empty array or a
  // null goes on to the data check, while an object or a text here is Unknown.
  if (auto errors = answer.find("errors"); errors != answer.end()) {
    if (errors->is_array() && !errors->empty()) return Neo4jAnswer::Failed;
    if (!errors->is_array() && !errors->is_null()) return Neo4jAnswer::Unknown;
  }
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return Neo4jAnswer::Unknown;
  auto fields = data->find("fields");
  auto values = data->find("values");
  if (fields == data->end() || !fields->is_array() || values == data->end() || !values->is_array())
    return Neo4jAnswer::Unknown;
  return Neo4jAnswer::Ok;
}

HttpRequest neo4j_query_request(const std::optional<std::string>& user, const std::optional<std::string>& password,
                                std::string url) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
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
        // A "message" that is present but not text ends the search: "error" is tried only when
        // "message" is absent, and the body is quoted instead.
        if (message != first.end()) {
          if (message->is_string()) return message->get<std::string>();
        } else if (auto error = first.find("error"); error != first.end() && error->is_string()) {
          return error->get<std::string>();
        }
      }
    }
  }
  return quoted_answer(body);
}

}  // namespace sorbel
