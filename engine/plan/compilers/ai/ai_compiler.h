#pragma once
// The settings of the AI steps that call a model (xf.ai.llm, xf.ai.classify, xf.ai.embed),
// read from the node's properties into the stage settings their executors take.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The public API bases the steps call when "baseUrl" is empty.
inline constexpr std::string_view kAiOpenAiBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kAiGatewayBaseUrl = "https://ai-gateway.vercel.sh";

// True for the components compile_ai_step compiles.
bool is_ai_request_step(std::string_view component_id);

// The native stage of one of those nodes: kind "run_ai_llm", "run_ai_classify" or
// "run_ai_embed" and its settings. Config errors: "{id}: upstream input required",
// "{id}: apiKey required" ("... (OpenAI / compatible)" for xf.ai.embed),
// "{id}: categories required (comma-separated list)".
Result<NativeStage> compile_ai_step(const PipelineNode& node, std::string_view component_id, const Json& props,
                                    const NodeInputs& inputs);

// That stage on the common fields, with no SQL of its own.
Result<PlanStage> compile_ai_request_stage(const NodeCompileArgs& args);

}  // namespace sorbel
