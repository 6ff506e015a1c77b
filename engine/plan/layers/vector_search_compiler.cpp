#include "engine/plan/layers/vector_search_compiler.h"

#include "engine/plan/layers/extension_route.h"
#include "engine/plan/compilers/sql_stage_compiler.h"

namespace sorbel {

Result<PlanStage> compile_vector_search(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer) return compile_sql_stage(args);
  NodeCompileArgs inner{args.node, args.component_id, args.props, args.inputs, args.upstream_columns,
                        args.common, args.consumer_counts, kNoSetupSql, args.reject_feeders};
  return compile_sql_stage(inner);
}

}  // namespace sorbel
