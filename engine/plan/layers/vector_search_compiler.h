#pragma once
// xf.ai.vector_search where DuckDB's vss extension cannot be loaded here (extension_route.h):
// the node's SQL scores with DuckDB's built-in array functions (array_cosine_similarity,
// array_distance, array_inner_product), which need no extension, so the layer is the same SQL
// without the extension's LOAD: an exact search over every row. The vss index only speeds up
// the same ranking.

#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

Result<PlanStage> compile_vector_search(const NodeCompileArgs& args);

}  // namespace sorbel
