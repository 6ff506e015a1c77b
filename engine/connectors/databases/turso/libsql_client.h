#pragma once
// The libSQL HTTP pipeline (Turso and compatible servers): one POST of {"requests": [...]} to
// "{base}/v2/pipeline" per call, no state between calls.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// The HTTP base URL of a database URL: trimmed, trailing "/" removed, "libsql://" (exactly,
// case-sensitive) turned into "https://"; http:// and https:// pass unchanged.
std::string libsql_http_url(std::string_view url);

// POSTs `body` (compact JSON, {"requests": [...]}) with Content-Type application/json and, with a
// token, "Authorization: Bearer {token}". Returns the whole answer as JSON once it confirms every
// request: a 2xx status and a "results" array holding one entry per request, each of type "ok".
// Errors: Cancelled when `stop` (may be null) ends the request; Query "turso: HTTP transport:
// {}", "turso: HTTP {}: {}" (any status outside 2xx, the answer quoted by quoted_answer), "turso:
// response not JSON: {}: {}" (the reader's complaint, the answer quoted), "turso: {}" with the
// message of the first "error" entry of "results" ("unknown error" without one), and "turso: the
// answer does not confirm the {} requests sent: {}" for any other answer (the answer quoted).
Result<Json> turso_pipeline_request(const std::optional<std::string>& token, const std::string& endpoint,
                                    const Json& body, const std::atomic<bool>* stop);

}  // namespace sorbel
