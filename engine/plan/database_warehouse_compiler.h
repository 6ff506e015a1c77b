#pragma once
// The node compiler's branches of the Snowflake and Databricks connectors (snk.snowflake,
// src.snowflake, snk.databricks, src.databricks): each checks the node's properties in a fixed
// order, applies the defaults and returns the plan stage of its native step, whose settings
// record the stages in engine/connectors/databases/warehouse read back. Nothing connects at
// compile time; the only file read is a Snowflake private key named by "privateKeyPath".

#include <string_view>

#include "engine/error.h"
#include "engine/plan/native_node_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kSnowflakeSinkKind = "run_snowflake_sink";
inline constexpr std::string_view kSnowflakeSourceKind = "run_snowflake_source";
inline constexpr std::string_view kDatabricksSinkKind = "run_databricks_sink";
inline constexpr std::string_view kDatabricksSourceKind = "run_databricks_source";

// The most a Snowflake key file may hold: a PEM RSA key is a few kilobytes.
inline constexpr std::size_t kSnowflakeKeyFileCap = std::size_t{1} << 20;

// Errors are Config, in compile_error_text's form naming the node, except the conflict-column
// reader's and the missing-input error, which pass unchanged.
Result<PlanStage> compile_snowflake_sink(const NativeNodeArgs& args);
Result<PlanStage> compile_snowflake_source(const NativeNodeArgs& args);
Result<PlanStage> compile_databricks_sink(const NativeNodeArgs& args);
Result<PlanStage> compile_databricks_source(const NativeNodeArgs& args);

}  // namespace sorbel
