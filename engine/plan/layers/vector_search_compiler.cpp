/*
 * Any route but Layer compiles the node's args as given; Layer passes them through args_with_props
 * first, with the node's own props, before the same SQL compiler.
 */
#include "engine/plan/layers/vector_search_compiler.h"

#include "engine/plan/layers/extension_route.h"
#include "engine/plan/layers/layered_stage.h"
#include "engine/plan/compilers/sql_stage_compiler.h"

namespace sorbel {

Result<PlanStage> compile_vector_search(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer) return compile_sql_stage(args);
  return compile_sql_stage(args_with_props(args, args.props));
}

}  // namespace sorbel
