#pragma once
// The code.wasm step: a WebAssembly module's exported (i32, i32) -> i64 function turns one text
// column of every upstream row into an output column, in an interpreter with nothing imported.

#include <atomic>
#include <string>
#include <vector>

#include "engine/base/json/value.h"

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/compilers/code/code_compiler.h"

namespace sorbel {

// Summary "wasm ({function}): processed {} row(s) into {}", or "wasm: 0 upstream rows -> {}"
// (the module is then not compiled). Failures are Query errors led by "wasm: "; a cancel (the
// run's stop or its time limit) stops a running call between slices of instructions
// (Cancelled), and nothing is landed then. An instance's memory is held to
// wasm::kMemoryPageLimit: a growth past it fails with "wasm: node '{}': the module's memory
// would grow past its limit of {} pages ({} MiB)".
// The work between reading and landing: compiles the module and sets the output column of
// every row in order. `cancel` may be null.
Result<std::vector<JsonValue>> wasm_transform_rows(const WasmStepSpec& spec, std::vector<JsonValue> rows,
                                                   const std::atomic<bool>* cancel);

Result<std::string> run_wasm_transform(const EngineContext& ctx, const std::string& database,
                                       const WasmStepSpec& spec);
Result<std::string> run_wasm_transform_stage(const NativeCall& call);

}  // namespace sorbel
