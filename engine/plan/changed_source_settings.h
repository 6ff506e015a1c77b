#pragma once
// The settings of a changed-files source stage (src.changed), read from its node's properties
// once when the plan is built, in the order the executor reads them.

#include <string_view>

#include "engine/base/json_value.h"
#include "engine/error.h"

namespace sorbel {

// The native stage's kind text.
inline constexpr std::string_view kChangedSourceKind = "run_changed_source";

// {"node", "uri", "headers": [[name, value]...], "suffix", "user", "password", "privateKey",
// "keyPassphrase", "hostFingerprint", "s3": {...} or null, "maxEntries", "listing",
// "trackState"}; optional texts are null when absent (an empty text counts as absent).
// Config "{component}: uri required" when neither "uri" nor "url" gives a non-empty text.
Result<Json> changed_source_settings(std::string_view component_id, std::string_view node_id,
                                     const Json& props);

}  // namespace sorbel
