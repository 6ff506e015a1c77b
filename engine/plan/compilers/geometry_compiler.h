#pragma once
// The geometry steps (xf.geo.*, xf.join.spatial, qa.geom*) where DuckDB's spatial extension
// cannot be loaded: the node's own SQL, run on the geometry layer of our duckdb program
// ("LOAD sorbel_geometry": ST_ functions on GEOS and PROJ) instead of the extension. Where the
// extension can be loaded, the node compiles to its SQL unchanged.

#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The statement of a layer stage's set-up that registers the layer's functions.
inline constexpr std::string_view kGeometryLayerLoad = "LOAD sorbel_geometry; ";

Result<PlanStage> compile_geometry_step(const NodeCompileArgs& args);

// The layer's form of a node's SQL (setup and SELECT as the SQL path compiled them): the
// extension's set-up statements replaced by the layer's, the CRS unit read through PROJ
// instead of DuckDB's catalogue of coordinate systems, ST_Transform's named flag passed by
// position, and the spatial join as an envelope-grid equi-join. Config naming the node when
// the SQL is not in a form the layer knows.
Result<std::string> geometry_layer_sql(std::string_view component_id, const Json& props, std::string_view node_id,
                                       std::string sql);

}  // namespace sorbel
