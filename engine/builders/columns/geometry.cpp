// Reorder, row count, cross and spatial joins, and the geometry transforms.

#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/columns/builders.h"
#include "engine/builders/columns/internal.h"

namespace sorbel {

namespace {

using builders::build_error;
using builders::BuildResult;
using builders::main_input_relation;

constexpr std::string_view kCrsOfType = R"SQL(regexp_extract(typeof((SELECT {} FROM {} LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1))SQL";

BuildResult reorder(std::string_view, const Json& props, const NodeInputs& inputs,
                    const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error("xf.reorder"));
  auto columns = prop_unicode_string_list(props, "columns");
  if (columns.empty()) return fmt::format("SELECT * FROM {}", quote_ident(*input));
  std::string list = builders::join_quoted(columns);
  return fmt::format("SELECT {}, * EXCLUDE ({}) FROM {}", list, list, quote_ident(*input));
}

BuildResult count_rows(std::string_view, const Json&, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error("xf.count"));
  return fmt::format("SELECT count(*) AS row_count FROM {}", quote_ident(*input));
}

BuildResult cross_join(std::string_view, const Json&, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error("Cross join needs a main input");
  auto lookup = lookup_input_relation(inputs);
  if (!lookup) return build_error("Cross join needs a lookup input");
  return fmt::format("SELECT * FROM {} CROSS JOIN {}", quote_ident(*input), quote_ident(*lookup));
}

BuildResult spatial_join(std::string_view, const Json& props, const NodeInputs& inputs,
                         const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error("Spatial Join needs a driving input");
  auto lookup = lookup_input_relation(inputs);
  if (!lookup) return build_error("Spatial Join needs a lookup input");
  auto left = prop_non_empty_text(props, "leftGeomColumn");
  if (!left) return build_error("Spatial Join needs leftGeomColumn");
  auto right = prop_non_empty_text(props, "rightGeomColumn");
  if (!right) return build_error("Spatial Join needs rightGeomColumn");
  std::string_view fn = spatial_predicate(props);
  std::string_view join = json_get_string(props, "joinType") == "left" ? "LEFT" : "INNER";
  CrsGuard guard = crs_guard_cte(*input, *left, *lookup, *right, "Spatial Join");
  return fmt::format(
      "WITH {} SELECT m.*, r.* FROM {} m {} JOIN {} r ON {}(CAST(m.{} AS GEOMETRY), CAST(r.{} AS "
      "GEOMETRY)) WHERE {}",
      guard.cte, quote_ident(*input), join, quote_ident(*lookup), fn, quote_ident(*left),
      quote_ident(*right), guard.condition);
}

// ---- measures and predicates ----

struct Measure {
  std::string_view id, label, planar, spheroid, default_output;
  bool needs_target;
};

constexpr Measure kMeasures[] = {
    {"xf.geo.distance", "Geo Distance", "ST_Distance", "ST_Distance_Spheroid", "distance", true},
    {"xf.geo.length", "Geo Length", "ST_Length", "ST_Length_Spheroid", "length", false},
    {"xf.geo.perimeter", "Geo Perimeter", "ST_Perimeter", "ST_Perimeter_Spheroid", "perimeter", false},
    {"xf.geo.area", "Geo Area", "ST_Area", "ST_Area_Spheroid", "area", false},
};

// The WKT of `targetWkt` when it holds more than blanks; it is used untrimmed.
std::optional<std::string> target_wkt(const Json& props) {
  auto wkt = prop_non_empty_text(props, "targetWkt");
  if (!wkt || builders::trim_unicode(*wkt).empty()) return std::nullopt;
  return wkt;
}

BuildResult geo_measure(std::string_view id, const Json& props, const NodeInputs& inputs,
                        const std::vector<Column>&, bool) {
  const Measure* m = nullptr;
  for (const auto& candidate : kMeasures)
    if (candidate.id == id) m = &candidate;
  if (m == nullptr) return build_error(fmt::format("'{}' is not a geometry measure", id));
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto geom = prop_non_empty_text(props, "geomColumn");
  if (!geom) return build_error(fmt::format("{} needs a geometry column", m->label));
  std::string extra;
  if (m->needs_target) {
    auto wkt = target_wkt(props);
    if (!wkt) return build_error(fmt::format("{} needs a target geometry (WKT, e.g. 'POINT(0 0)')", m->label));
    extra = fmt::format(", ST_GeomFromText('{}')", escape_sql_literal(*wkt));
  }
  std::string output = prop_non_empty_text_or(props, "outputColumn", m->default_output);
  return geo_measure_sql(*input, *geom, output, m->planar, m->spheroid, extra, id);
}

BuildResult geo_buffer(std::string_view id, const Json& props, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto geom = prop_non_empty_text(props, "geomColumn");
  if (!geom) return build_error("Geo Buffer needs a geometry column");
  const Json* d = find_prop(props, "distance");
  if (d == nullptr || !d->is_number()) return build_error("Geo Buffer needs a distance");
  double distance = d->get<double>();
  if (!std::isfinite(distance)) return build_error("Geo Buffer: distance must be a finite number");
  std::string output = prop_non_empty_text_or(props, "outputColumn", "buffer");
  return fmt::format("SELECT *, ST_Buffer(CAST({} AS GEOMETRY), {}) AS {} FROM {}", quote_ident(*geom),
                     plain_double_text(distance), quote_ident(output), quote_ident(*input));
}

BuildResult geo_intersects(std::string_view id, const Json& props, const NodeInputs& inputs,
                           const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto geom = prop_non_empty_text(props, "geomColumn");
  if (!geom) return build_error("Spatial Intersects needs a geometry column");
  auto wkt = target_wkt(props);
  if (!wkt) return build_error("Spatial Intersects needs a target geometry (WKT)");
  std::string output = prop_non_empty_text_or(props, "outputColumn", "intersects");
  return fmt::format("SELECT *, ST_Intersects(CAST({} AS GEOMETRY), ST_GeomFromText('{}')) AS {} FROM {}",
                     quote_ident(*geom), escape_sql_literal(*wkt), quote_ident(output), quote_ident(*input));
}

BuildResult geo_flip(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto geom = prop_non_empty_text(props, "geomColumn");
  if (!geom) return build_error("Flip Coordinates needs a geometry column");
  std::string g = quote_ident(*geom);
  return fmt::format("SELECT * REPLACE (ST_FlipCoordinates(CAST({} AS GEOMETRY)) AS {}) FROM {}", g, g,
                     quote_ident(*input));
}

// ---- construction, CRS and overlay ----

namespace {

// The condition that holds a stamped CRS to one PROJ knows. ST_SetCRS stamps any text; a CRS
// PROJ cannot build a transformation for (a misspelt "ESPG:4326") would only fail later, in a
// measure or a reprojection of another node, far from the step that named it. TRY turns PROJ's
// refusal into NULL on both the spatial extension and the geometry layer.
std::string known_crs_condition(std::string_view id, std::string_view crs) {
  const std::string c = escape_sql_literal(crs);
  return fmt::format(
      "(SELECT CASE WHEN TRY(ST_Transform(ST_Point(0, 0), '{0}', '{0}', true)) IS NULL THEN error('{1}') ELSE TRUE "
      "END)",
      c,
      escape_sql_literal(fmt::format("{}: PROJ does not know the coordinate reference system '{}'; give one it "
                                     "knows, such as EPSG:4326",
                                     id, crs)));
}

}  // namespace

BuildResult geo_create(std::string_view id, const Json& props, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  std::string source = prop_non_empty_text_or(props, "source", "xy");
  std::string output = prop_non_empty_text_or(props, "outputColumn", "geom");
  auto crs = prop_non_empty_text(props, "crs");
  bool remove_source = prop_bool(props, "removeSource", true);

  std::string expr;
  std::vector<std::string> sources;
  if (source == "xy") {
    auto x = prop_non_empty_text(props, "xColumn");
    if (!x) return build_error("Create Geometry (X/Y) needs an X column");
    auto y = prop_non_empty_text(props, "yColumn");
    if (!y) return build_error("Create Geometry (X/Y) needs a Y column");
    expr = fmt::format("ST_Point(CAST({} AS DOUBLE), CAST({} AS DOUBLE))", quote_ident(*x), quote_ident(*y));
    sources = {*x, *y};
  } else if (source == "wkt") {
    auto c = prop_non_empty_text(props, "wktColumn");
    if (!c) return build_error("Create Geometry (WKT) needs a WKT column");
    expr = fmt::format("ST_GeomFromText(CAST({} AS VARCHAR))", quote_ident(*c));
    sources = {*c};
  } else if (source == "wkb") {
    auto c = prop_non_empty_text(props, "wkbColumn");
    if (!c) return build_error("Create Geometry (WKB) needs a WKB column");
    expr = fmt::format("ST_GeomFromWKB({})", quote_ident(*c));
    sources = {*c};
  } else {
    return build_error(fmt::format("Create Geometry: source must be xy, wkt, or wkb (got '{}')", source));
  }
  if (crs) expr = fmt::format("ST_SetCRS({}, '{}')", expr, escape_sql_literal(*crs));
  const std::string where = crs ? " WHERE " + known_crs_condition(id, *crs) : std::string();
  if (remove_source) {
    return fmt::format("SELECT * EXCLUDE ({}), {} AS {} FROM {}{}", builders::join_quoted(sources), expr,
                       quote_ident(output), quote_ident(*input), where);
  }
  return fmt::format("SELECT *, {} AS {} FROM {}{}", expr, quote_ident(output), quote_ident(*input), where);
}

BuildResult geo_setcrs(std::string_view id, const Json& props, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto geom = prop_non_empty_text(props, "geomColumn");
  if (!geom) return build_error("Define Projection needs a geometry column");
  auto crs = prop_non_empty_text(props, "crs");
  if (!crs) return build_error("Define Projection needs a coordinate reference system");
  std::string g = quote_ident(*geom);
  return fmt::format("SELECT * REPLACE (ST_SetCRS(CAST({0} AS GEOMETRY), '{1}') AS {0}) FROM {2} WHERE {3}", g,
                     escape_sql_literal(*crs), quote_ident(*input), known_crs_condition(id, *crs));
}

BuildResult geo_reproject(std::string_view id, const Json& props, const NodeInputs& inputs,
                          const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto geom = prop_non_empty_text(props, "geomColumn");
  if (!geom) return build_error("Reproject Geometry needs a geometry column");
  auto from = prop_non_empty_text(props, "sourceCrs");
  if (!from) return build_error("Reproject Geometry needs a current (source) CRS");
  auto to = prop_non_empty_text(props, "targetCrs");
  if (!to) return build_error("Reproject Geometry needs a new (target) CRS");
  if (*from == *to)
    return build_error(fmt::format(
        "Reproject Geometry: the current and new CRS are both '{}' - nothing to reproject", *from));
  bool always_xy = prop_bool(props, "alwaysXy", true);
  std::string g = quote_ident(*geom);
  return fmt::format(
      "SELECT * REPLACE (ST_Transform(ST_SetCRS(CAST({} AS GEOMETRY), '{}'), '{}', always_xy := {}) AS {}) "
      "FROM {}",
      g, escape_sql_literal(*from), escape_sql_literal(*to), always_xy ? "true" : "false", g,
      quote_ident(*input));
}

struct Overlay {
  std::string_view label, layer_word, geom_key;
};

// Inputs and columns shared by clip and erase: main, lookup, the geometry column of each side.
struct OverlayInputs {
  std::string main, lookup, geom, other_geom;
};

std::expected<OverlayInputs, std::string> overlay_inputs(const Json& props, const NodeInputs& inputs,
                                                         const Overlay& o) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(fmt::format("{} needs an input layer on the main input", o.label));
  auto lookup = lookup_input_relation(inputs);
  if (!lookup) return build_error(fmt::format("{} needs {} layer on the second input", o.label, o.layer_word));
  auto geom = prop_non_empty_text(props, "geomColumn");
  if (!geom) return build_error(fmt::format("{} needs the input layer's geometry column", o.label));
  auto other = prop_non_empty_text(props, o.geom_key);
  return OverlayInputs{*input, *lookup, *geom, other ? *other : *geom};
}

BuildResult geo_clip(std::string_view, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto in = overlay_inputs(props, inputs, {"Clip", "a clip", "clipGeomColumn"});
  if (!in) return std::unexpected(in.error());
  CrsGuard guard = crs_guard_cte(in->main, in->geom, in->lookup, in->other_geom, "Clip");
  std::string g = quote_ident(in->geom);
  return fmt::format(
      "WITH {}, __clip AS (SELECT ST_Union_Agg(CAST({} AS GEOMETRY)) AS __g FROM {}) SELECT m.* REPLACE "
      "(ST_Intersection(m.{}, __c.__g) AS {}) FROM {} m CROSS JOIN __clip __c WHERE {} AND __c.__g IS NOT "
      "NULL AND ST_Intersects(m.{}, __c.__g)",
      guard.cte, quote_ident(in->other_geom), quote_ident(in->lookup), g, g, quote_ident(in->main),
      guard.condition, g);
}

BuildResult geo_erase(std::string_view, const Json& props, const NodeInputs& inputs,
                      const std::vector<Column>&, bool) {
  auto in = overlay_inputs(props, inputs, {"Erase", "an erase", "eraseGeomColumn"});
  if (!in) return std::unexpected(in.error());
  CrsGuard guard = crs_guard_cte(in->main, in->geom, in->lookup, in->other_geom, "Erase");
  std::string g = quote_ident(in->geom);
  return fmt::format(
      "SELECT * FROM (WITH {}, __erase AS (SELECT ST_Union_Agg(CAST({} AS GEOMETRY)) AS __g FROM {}) "
      "SELECT m.* REPLACE (CASE WHEN __e.__g IS NULL THEN m.{} ELSE ST_Difference(m.{}, __e.__g) END AS {}) "
      "FROM {} m CROSS JOIN __erase __e WHERE {}) WHERE NOT ST_IsEmpty({})",
      guard.cte, quote_ident(in->other_geom), quote_ident(in->lookup), g, g, g, quote_ident(in->main),
      guard.condition, g);
}

constexpr builders::BuilderEntry kGeometryBuilders[] = {
    {"xf.reorder", reorder},
    {"xf.count", count_rows},
    {"xf.join.cross", cross_join},
    {"xf.join.spatial", spatial_join},
    {"xf.geo.distance", geo_measure},
    {"xf.geo.length", geo_measure},
    {"xf.geo.perimeter", geo_measure},
    {"xf.geo.area", geo_measure},
    {"xf.geo.buffer", geo_buffer},
    {"xf.geo.flip", geo_flip},
    {"xf.geo.intersects", geo_intersects},
    {"xf.geo.setcrs", geo_setcrs},
    {"xf.geo.reproject", geo_reproject},
    {"xf.geo.create", geo_create},
    {"xf.geo.clip", geo_clip},
    {"xf.geo.erase", geo_erase},
};

}  // namespace

std::string_view spatial_predicate(const Json& props) {
  static constexpr std::pair<std::string_view, std::string_view> kRelations[] = {
      {"contains", "ST_Contains"}, {"within", "ST_Within"},   {"touches", "ST_Touches"},
      {"crosses", "ST_Crosses"},   {"overlaps", "ST_Overlaps"}, {"equals", "ST_Equals"},
      {"covers", "ST_Covers"},     {"coveredby", "ST_CoveredBy"},
  };
  auto relation = json_get_string(props, "relation");
  if (relation)
    for (const auto& [word, fn] : kRelations)
      if (*relation == word) return fn;
  return "ST_Intersects";
}

std::string geometry_crs_expr(std::string_view relation, std::string_view geom_column) {
  return fmt::format(fmt::runtime(kCrsOfType), quote_ident(geom_column), quote_ident(relation));
}

CrsGuard crs_guard_cte(std::string_view first_relation, std::string_view first_geom,
                       std::string_view second_relation, std::string_view second_geom,
                       std::string_view label) {
  std::string cte = fmt::format(
      "__crs_guard AS (SELECT CASE WHEN __l <> '' AND __r <> '' AND __l <> __r THEN error('{}: the first "
      "layer uses ' || __l || ' but the second uses ' || __r || '. Reproject one side (Reproject Geometry) "
      "so both layers share a CRS.') ELSE TRUE END AS __ok FROM (SELECT {} AS __l, {} AS __r))",
      label, geometry_crs_expr(first_relation, first_geom), geometry_crs_expr(second_relation, second_geom));
  return {std::move(cte), "(SELECT __ok FROM __crs_guard)"};
}

std::string geo_measure_sql(std::string_view input_relation, std::string_view geom_column,
                            std::string_view output_column, std::string_view planar_fn,
                            std::string_view spheroid_fn, std::string_view extra_args,
                            std::string_view label) {
  std::string g = quote_ident(geom_column), rel = quote_ident(input_relation);
  return fmt::format(
      "WITH __geo_cu AS (SELECT lower(json_extract_string(projjson, '$.coordinate_system.axis[0].unit')) AS "
      "unit FROM duckdb_coordinate_systems() WHERE crs_name = {}) SELECT __g.*, CASE WHEN __u.unit IS NULL "
      "THEN error('{}: input geometry does not have a valid Coordinate Reference System (CRS). Assign a CRS "
      "before performing spatial measurements: set crs on the Create Geometry step that makes it, add a "
      "Set CRS step (xf.geo.setcrs) before this one, or load it from GeoParquet/Shapefile.') WHEN __u.unit = "
      "'degree' THEN {}(CAST(__g.{} AS GEOMETRY){}) ELSE {}(CAST(__g.{} AS GEOMETRY){}) END AS {} FROM {} "
      "__g LEFT JOIN __geo_cu __u ON TRUE",
      geometry_crs_expr(input_relation, geom_column), label, spheroid_fn, g, extra_args, planar_fn, g,
      extra_args, quote_ident(output_column), rel);
}

namespace builders {
std::span<const BuilderEntry> geometry_builder_table() { return kGeometryBuilders; }
}  // namespace builders

}  // namespace sorbel
