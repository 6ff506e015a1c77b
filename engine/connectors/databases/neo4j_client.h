#pragma once
// Requests to the Neo4j HTTP Query API (v2): one POST of {statement, parameters} per query to
// "{endpoint}/db/{database}/query/v2", with optional Basic authentication.

#include <optional>
#include <string>
#include <string_view>

#include "engine/context/http_agent.h"

namespace sorbel {

// "{endpoint without trailing /}/db/{database}/query/v2".
std::string neo4j_query_url(std::string_view endpoint, std::string_view database);

// A POST to `url` with Content-Type and Accept application/json and, only when a user is given,
// "Authorization: Basic base64(user:password)" (an absent password counts as empty). The body
// is left for the caller.
HttpRequest neo4j_query_request(const std::optional<std::string>& user, const std::optional<std::string>& password,
                                std::string url);

// The first error's "message" (else its "error") of a JSON body {"errors": [...]}; otherwise the
// first 300 characters of the body.
std::string neo4j_error_text(std::string_view body);

}  // namespace sorbel
