#pragma once
// Requests to the Neo4j HTTP Query API (v2): one POST of {statement, parameters} per query to
// "{endpoint}/db/{database}/query/v2", with optional Basic authentication.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"

namespace sorbel {

// "{endpoint without trailing /}/db/{database}/query/v2", the database percent-encoded as one
// path segment (every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~"), so that no name can reach
// another path, a query or a fragment.
std::string neo4j_query_url(std::string_view endpoint, std::string_view database);

// Config "neo4j: \"{}\" is not a database name" for a name that is empty or only "." or "..",
// which a URL reads as a step in its path rather than a name.
Result<void> check_neo4j_database(std::string_view database);

// A POST to `url` with Content-Type and Accept application/json and, only when a user is given,
// "Authorization: Basic base64(user:password)" (an absent password counts as empty). The body
// is left for the caller.
HttpRequest neo4j_query_request(const std::optional<std::string>& user, const std::optional<std::string>& password,
                                std::string url);

// The first error's "message" (else its "error") of a JSON body {"errors": [...]}; otherwise the
// body quoted by quoted_answer (service_answers.h).
std::string neo4j_error_text(std::string_view body);

// What a Query API answer of a successful status says: Ok (a JSON object without errors whose
// "data" holds "fields" and "values" arrays), Failed (it lists errors), or Unknown (anything
// else: not JSON, "OK", "{}", an empty body).
enum class Neo4jAnswer { Ok, Failed, Unknown };
Neo4jAnswer neo4j_answer_kind(const Json& answer);

}  // namespace sorbel
