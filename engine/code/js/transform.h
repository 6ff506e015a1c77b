#pragma once
// The code.javascript step: a user script's global `transform` runs once per upstream row in an
// embedded JavaScript engine (SpiderMonkey), one engine per stage.

#include <atomic>
#include <string>
#include <vector>

#include "engine/base/json/value.h"

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/compilers/code/code_step_spec.h"

namespace sorbel {

// Reads the upstream rows, calls `transform` on each and lands the results as the node's
// relation. Summary "code.javascript: transformed {} row(s) into {}", or
// "code.javascript: 0 upstream rows -> {}" (the script is then not run). Failures are Query
// errors led by "js: "; a cancel reaches a running script within about 20 ms (Cancelled), and
// nothing is landed then.
// The work between reading and landing: a fresh engine runs `script` over `rows` in order and
// gives one output object per row. `cancel` may be null.
Result<std::vector<JsonValue>> js_transform_rows(const std::string& script, const std::vector<JsonValue>& rows,
                                                 const std::atomic<bool>* cancel);

Result<std::string> run_js_transform(const EngineContext& ctx, const std::string& database,
                                     const CodeStepSpec& spec);
Result<std::string> run_js_transform_stage(const NativeCall& call);

}  // namespace sorbel
