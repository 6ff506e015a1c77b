#pragma once
// What the layer compilers share when they build a layered stage over the SQL or sink path's own
// compile of a node: that compile with other properties and without the set-up SQL (the layer
// does what the attachment or the secret did), a read kept within the stage, and the stage
// shapes the run gives a layered source and a layered sink.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// `args` with `props` in place of the node's properties and `setup` in place of its set-up SQL,
// the rest borrowed as `args` borrows it. `props` and `setup` must outlive the result.
NodeCompileArgs args_with_props(const NodeCompileArgs& args, const Json& props, const std::string& setup = kNoSetupSql);

// `props` with "materialize" auto or view (or absent) read as "table": a layered read lands its
// rows within its stage, since the views or files they come from go with it.
Json props_materialized_in_stage(const Json& props);

// A layered source on `compiled` (the SQL path's stage): `kind` and `settings`, no SQL of its
// own, never inlined into a later stage and without a local target.
PlanStage layered_source_stage(const PlanStage& compiled, std::string_view kind, Json settings);

// A layered sink on `base` (the common fields, or the sink path's stage): as
// layered_source_stage, reading what the sink path's stage `compiled` reads (its input relation
// and main input) into the sink record that path made, whose target goes: the layer places the
// rows.
PlanStage layered_sink_stage(const PlanStage& base, const PlanStage& compiled, std::string_view kind, Json settings);

// A layered sink's validateBeforeInsert: the node's dead-letter split over `relation`
// (dead_letter_split_sql, with views that outlive the DuckDB call that makes them) put into the
// stage's `settings` as "dead_letter_sql" and "dead_letter_file", which the sink's executor runs
// first (run_layer_dead_letter); the relation the sink then writes, `relation` itself without a
// split. Without a split, the guard of the columns the node declares not nullable
// (declared_not_null_guard_sql) is run there instead. Errors: dead_letter_split_sql's.
Result<std::string> layered_dead_letter_split(const NodeCompileArgs& args, const std::string& relation, Json& settings);

// Declares once more, in the scope open now (stage_reach.h), every declaration of `reach` that
// does not name `marker`: the stand-in a layer puts where the SQL path's compile would name the
// place the layer reads itself, which that compile declared as if the stage opened it.
void declare_reach_without(const StageReach& reach, std::string_view marker);

// The schema a layered database sink names: `schemaName` when it holds text, else, when the node
// has no `schemaName` at all, `schema`; none when neither is set.
std::optional<std::string> layered_sink_schema(const Json& props);

}  // namespace sorbel
