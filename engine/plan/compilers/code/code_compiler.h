#pragma once
// The node compiler's branches for the JavaScript and WebAssembly steps: they check the node's
// properties and fill the settings of the native stage.

#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/code/code_step_spec.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kJsTransformKind = "run_js_transform";
inline constexpr std::string_view kWasmTransformKind = "run_wasm_transform";

// The largest module file `path` may name; larger files are refused when the plan is built.
inline constexpr std::size_t kMaxWasmModuleBytes = 64u << 20;

struct WasmStepSpec {
  std::string node_id;
  std::string upstream;
  std::string module;  // the module's bytes, binary or text format
  std::string input_column = "text";
  std::string output_column = "result";
  std::string function = "transform";
  bool reuse_instance = false;
};

// Reads a code.wasm node, in this order (Config errors, {} the component id): no upstream
// "{}: upstream input required"; "wasmB64" set and not base64 "{}: wasmB64 decode: {}";
// otherwise "path" set and unreadable "{}: read {}: {}"; neither "{}: either wasmB64 or path
// required".
Result<WasmStepSpec> compile_wasm_step_spec(const PipelineNode& node, std::string_view component_id,
                                            const Json& props, const NodeInputs& inputs);

// The stage settings record; the module travels as base64 text under "module_b64".
Json wasm_step_spec_to_json(const WasmStepSpec& spec);
Result<WasmStepSpec> wasm_step_spec_from_json(const Json& settings);

// Fills `stage` (empty SQL, native kind and settings) for a code.javascript or code.wasm node;
// any other component id is refused as Unsupported.
Result<void> compile_code_step(const PipelineNode& node, std::string_view component_id, const Json& props,
                               const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
