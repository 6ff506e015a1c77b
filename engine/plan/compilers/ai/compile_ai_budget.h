#pragma once
// The compile-time check of the spending caps of the AI steps that call a model.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// For xf.ai.llm, xf.ai.classify and xf.ai.embed: a cost cap ("maxEstimatedCostUsd") with no
// positive price per million tokens could never be reached, so it is refused (Config). Any
// other component, and every other combination, passes.
Result<void> validate_ai_budget(std::string_view component_id, const Json& props);

}  // namespace sorbel
