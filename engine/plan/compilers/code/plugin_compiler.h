#pragma once
// The node compiler's branch for external components (every component id beginning "ext."):
// nothing is checked here; the component itself judges its properties when it runs.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kPluginComponentKind = "run_plugin_component";

// {"node_id", "component_id", "upstream" (text or null), "properties" (the node's properties,
// null when it has none)}. Never fails.
Json plugin_step_settings(std::string_view component_id, std::string_view node_id,
                          const std::optional<std::string>& upstream, const Json& props);

// The native stage of an external component; its input relation is the one wired into "main",
// if any. Never fails.
Result<PlanStage> compile_plugin_stage(const NodeCompileArgs& args);

}  // namespace sorbel
