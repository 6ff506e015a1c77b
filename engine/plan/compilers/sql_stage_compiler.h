#pragma once
// The SQL path of the node compiler: the node's relation built from the SELECT of its SQL
// builder (engine/builders/node_sql.h), after its set-up SQL, as a view or a table; its reject
// relation when a later node reads the reject port; the rows a check set to warn let through;
// and its alias view.

#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The stage of a node no other path claims. Config in compile_error_text's form, naming the
// node, when its builder, its reject relation or its materialize target refuses it.
Result<PlanStage> compile_sql_stage(const NodeCompileArgs& args);

}  // namespace sorbel
