#pragma once
// The sinks DuckDB writes (snk.* without a native path of their own, and the database and
// warehouse sinks the driver compiler hands back): the write fields of the stage, then the
// write statement after the node's set-up SQL; the upsert write mode of the Postgres and MySQL
// sinks becomes a run_upsert_sink stage that merges the rows on the server.

#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The stage of a sink node. Config missing_main_input_error without a main input; the sink
// writer's own refusals (engine/readers/sink_sql.h) and those of the upsert mode otherwise.
Result<PlanStage> compile_sink_stage(const NodeCompileArgs& args);

}  // namespace sorbel
