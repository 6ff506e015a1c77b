#pragma once
// The geometry steps (xf.geo.*, xf.join.spatial, qa.geom*) where DuckDB's spatial extension
// cannot be loaded: the node's own SQL, run on the geometry layer of our duckdb program
// (ST_ functions on GEOS and PROJ) instead of the extension. Where the
// extension can be loaded, the node compiles to its SQL unchanged.

#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

Result<PlanStage> compile_geometry_step(const NodeCompileArgs& args);

// snk.spatial: its COPY ... (FORMAT GDAL) without the extension's set-up where the extension
// cannot be loaded; our duckdb program then writes the file through GDAL.
Result<PlanStage> compile_geometry_sink(const NodeCompileArgs& args);

// The layer's form of a node's SQL (as the SQL path compiled it without the extension's
// set-up, which the layer does not need: our duckdb program loads the layer in any session
// whose SQL calls an ST_ function): the CRS unit read through PROJ
// instead of DuckDB's catalogue of coordinate systems, ST_Transform's named flag passed by
// position, and the spatial join as an envelope-grid equi-join. Config naming the node when
// the SQL is not in a form the layer knows.
Result<std::string> geometry_layer_sql(std::string_view component_id, const Json& props, std::string_view node_id,
                                       std::string sql);

}  // namespace sorbel
