#include "engine/plan/compilers/code/plugin_compiler.h"

#include <nlohmann/json.hpp>

namespace sorbel {

Json plugin_step_settings(std::string_view component_id, std::string_view node_id,
                          const std::optional<std::string>& upstream, const Json& props) {
  return Json{{"node_id", std::string(node_id)},
              {"component_id", std::string(component_id)},
              {"upstream", upstream ? Json(*upstream) : Json(nullptr)},
              {"properties", props}};
}

Result<PlanStage> compile_plugin_stage(const NodeCompileArgs& args) {
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  PlanStage stage = native_stage(args.common, kPluginComponentKind,
                                 plugin_step_settings(args.component_id, args.node.id, upstream, args.props));
  stage.input_relation = upstream;
  return stage;
}

}  // namespace sorbel
