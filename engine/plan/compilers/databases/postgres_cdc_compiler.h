#pragma once
// The node compiler's branch for Postgres change capture: validates the node's properties and
// fills the settings of its native stage.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The stage kind the settings are for.
inline constexpr std::string_view kPostgresCdcKind = "run_postgres_cdc";

// The stage of a `src.postgres.cdc` node: the common fields with a placeholder view and the
// native kind and settings. Errors (Config, in this order, each in compile_error_text's form
// naming the node): no connection, no table, no or a malformed slotName, a malformed
// publication. Nothing is contacted at compile time.
Result<PlanStage> compile_postgres_cdc_stage(const NodeCompileArgs& args);

}  // namespace sorbel
