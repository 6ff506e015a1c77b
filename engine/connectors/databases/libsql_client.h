#pragma once
// The libSQL HTTP pipeline (Turso and compatible servers): one POST of {"requests": [...]} to
// "{base}/v2/pipeline" per call, no state between calls.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json_value.h"
#include "engine/error.h"

namespace sorbel {

// The HTTP base URL of a database URL: trimmed, trailing "/" removed, "libsql://" (exactly,
// case-sensitive) turned into "https://"; http:// and https:// pass unchanged.
std::string libsql_http_url(std::string_view url);

// POSTs `body` (compact JSON) with Content-Type application/json and, with a token,
// "Authorization: Bearer {token}". Returns the whole answer as JSON. Errors (Query): "turso: HTTP
// transport: {}", "turso: HTTP {}: {}" (status, the first 300 characters of the body), "turso:
// response not JSON: {}", and "turso: {}" with the message of the first "error" entry of
// "results" ("unknown error" without one).
Result<Json> turso_pipeline_request(const std::optional<std::string>& token, const std::string& endpoint,
                                    const Json& body);

}  // namespace sorbel
