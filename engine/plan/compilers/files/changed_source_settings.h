#pragma once
// The changed-files source (src.changed): the settings of its native stage, read from its node's
// properties once when the plan is built, in the order the executor reads them, and the stage.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The native stage's kind text.
inline constexpr std::string_view kChangedSourceKind = "run_changed_source";

// {"node", "uri", "headers": [[name, value]...], "suffix", "user", "password", "privateKey",
// "keyPassphrase", "hostFingerprint", "s3": {...} or null, "maxEntries", "listing",
// "trackState"}; optional texts are null when absent (an empty text counts as absent).
// Config "{component}: uri required" when neither "uri" nor "url" gives a non-empty text.
Result<Json> changed_source_settings(std::string_view component_id, std::string_view node_id,
                                     const Json& props);

// src.changed's native stage, which lands its rows in the node's table itself.
Result<PlanStage> compile_changed_source_stage(const NodeCompileArgs& args);

}  // namespace sorbel
