#pragma once
// The engine's own layer for xf.ip.parse where DuckDB's inet extension cannot be loaded here
// (extension_route.h): the node's SQL with its CAST(... AS INET) expression replaced by the
// matching function of our `duckdb` program (duckdb-shell/functions/network/inet_functions.h), without the LOAD.
// Where inet can be loaded, the SQL runs as written. The address parts (broadcast, netmask,
// network) come out as the INET value's text, since the INET type is the extension's own.

#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

Result<PlanStage> compile_ip_parse(const NodeCompileArgs& args);

}  // namespace sorbel
