#pragma once
// Helpers of the column-operation builders that other parts of the engine call: the spatial
// join's predicate (also used for its reject rows), the CRS guard of two-layer geometry
// operations, the measurement query, the unnest options of flatten and explode, and the number
// and label texts of bucketize.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// The DuckDB spatial function for the node's `relation` word ("contains" -> "ST_Contains", ...);
// "ST_Intersects" for any other word or none. Compared case-sensitively.
std::string_view spatial_predicate(const Json& props);

// SQL that yields the CRS inside the geometry column's type name (GEOMETRY('EPSG:4326')), or an
// empty text when the type carries none. Reads at most one row of `relation`.
std::string geometry_crs_expr(std::string_view relation, std::string_view geom_column);

struct CrsGuard {
  std::string cte;        // "__crs_guard AS (...)", to place in a WITH list
  std::string condition;  // "(SELECT __ok FROM __crs_guard)", to place in the WHERE clause
};

// A CTE that stops the query with "<label>: the first layer uses ..." when both layers carry a
// CRS and the two differ. `label` is written into the SQL as it is: pass a fixed text only.
CrsGuard crs_guard_cte(std::string_view first_relation, std::string_view first_geom,
                       std::string_view second_relation, std::string_view second_geom,
                       std::string_view label);

// A geometry measure that uses `spheroid_fn` when the column's CRS is in degrees, `planar_fn`
// otherwise, and fails at run time when the column has no CRS DuckDB knows. Names are raw (this
// quotes them); the functions, `extra_args` and `label` are fixed texts of the caller.
std::string geo_measure_sql(std::string_view input_relation, std::string_view geom_column,
                            std::string_view output_column, std::string_view planar_fn,
                            std::string_view spheroid_fn, std::string_view extra_args,
                            std::string_view label);

// The text after the operand of an unnest call: ", recursive := true" (plus
// ", keep_parent_names := true") when `recursive` is JSON true; else empty.
std::string unnest_options(const Json& props);

// A breakpoint as SQL: whole values as 64-bit integers (saturated), others in the shortest
// decimal that reads back, never with an exponent. `value` must be finite.
std::string number_literal(double value);

// A finite double in the shortest plain decimal that reads back ("10", "0.25"), no exponent.
std::string plain_double_text(double value);

// The quoted label of bucket `index`: the author's label when there is exactly one more label
// than breakpoints, else `default_label`.
std::string bucket_label_literal(const std::vector<std::string>& labels, std::size_t breakpoint_count,
                                 std::size_t index, std::string_view default_label);

}  // namespace sorbel
