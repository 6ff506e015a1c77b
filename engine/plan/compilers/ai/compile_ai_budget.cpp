#include "engine/plan/compilers/ai/compile_ai_budget.h"

#include <nlohmann/json.hpp>

#include "engine/readers/http_options.h"

namespace sorbel {

Result<void> validate_ai_budget(std::string_view component_id, const Json& props) {
  if (component_id != "xf.ai.llm" && component_id != "xf.ai.classify" && component_id != "xf.ai.embed")
    return {};
  LlmBudgetOptions budget = llm_budget_options(props);
  // Presence is what counts: a cap of 0 with no prices is as unreachable as any other.
  if (budget.max_estimated_cost_usd && !(budget.input_usd_per_million_tokens > 0) &&
      !(budget.output_usd_per_million_tokens > 0))
    return config_error(
        "ai: a maximum estimated cost was set with no prices, so it could never be reached and would "
        "never stop anything. Fill in the input and output price per million tokens, or cap requests or "
        "tokens instead - those work against a self-hosted endpoint too, where there is no price to quote.");
  return {};
}

}  // namespace sorbel
