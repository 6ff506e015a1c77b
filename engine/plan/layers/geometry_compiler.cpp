#include "engine/plan/layers/geometry_compiler.h"

#include <regex>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/columns/builders.h"
#include "engine/builders/node_inputs.h"
#include "engine/builders/node_sql.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/compilers/sink_compiler.h"
#include "engine/plan/compilers/sql_stage_compiler.h"

namespace sorbel {

namespace {

// The measures' unit lookup in DuckDB's catalogue of coordinate systems (geo_measure_sql) and
// the layer's, through PROJ: the CRS text of the column's type goes into sorbel_crs_unit, which
// is NULL for a CRS PROJ does not know, so that the measure's own CRS error stays as it is.
constexpr std::string_view kCatalogueUnitHead =
    "SELECT lower(json_extract_string(projjson, '$.coordinate_system.axis[0].unit')) AS unit FROM "
    "duckdb_coordinate_systems() WHERE crs_name = ";
constexpr std::string_view kLayerUnitHead = "SELECT sorbel_crs_unit(__crs) AS unit FROM (SELECT ";
constexpr std::string_view kCatalogueUnitTail = ", 1)) SELECT __g.*";
constexpr std::string_view kLayerUnitTail = ", 1) AS __crs) WHERE sorbel_crs_unit(__crs) IS NOT NULL) SELECT __g.*";

bool replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

bool is_measure(std::string_view id) {
  return id == "xf.geo.distance" || id == "xf.geo.length" || id == "xf.geo.perimeter" || id == "xf.geo.area";
}

// The spatial join as an equi-join on the cells of a grid: each geometry's envelope is spread
// over the cells it covers (cell side: the larger mean envelope side of the two layers, at least
// 1/2048 of the lookup layer's extent), candidate pairs meet in a hash join on the cell and
// are kept once, in the cell holding the lower corner of their envelopes' overlap, and only
// then does the predicate run. A geometry spread over more than 4096 cells is instead paired
// with every geometry of the other layer whose envelope it overlaps. The rows and columns are
// those of the nested-loop form: every main column, then every lookup column.
// The CTEs up to __sj_hits (mid, rid: the row numbers of the matching pairs), after `head`.
std::string grid_ctes(std::string_view head, std::string_view main, std::string_view lookup, std::string_view left,
                      std::string_view right, std::string_view fn) {
  const std::string m = quote_ident(main), r = quote_ident(lookup), lg = quote_ident(left), rg = quote_ident(right);
  constexpr std::string_view kCells = R"SQL(
  __sj_{0}c1 AS (SELECT e.*, unnest(range(CAST(floor(e.x0 / c.s) AS BIGINT), CAST(floor(e.x1 / c.s) AS BIGINT) + 1)) AS ix
    FROM __sj_{0}e e, __sj_cell c
    WHERE (floor(e.x1 / c.s) - floor(e.x0 / c.s) + 1) * (floor(e.y1 / c.s) - floor(e.y0 / c.s) + 1) <= 4096),
  __sj_{0}c AS (SELECT e.*, unnest(range(CAST(floor(e.y0 / c.s) AS BIGINT), CAST(floor(e.y1 / c.s) AS BIGINT) + 1)) AS iy
    FROM __sj_{0}c1 e, __sj_cell c),
  __sj_{0}big AS (SELECT e.* FROM __sj_{0}e e, __sj_cell c
    WHERE (floor(e.x1 / c.s) - floor(e.x0 / c.s) + 1) * (floor(e.y1 / c.s) - floor(e.y0 / c.s) + 1) > 4096))SQL";
  return fmt::format(
      R"SQL(WITH {head}
  __sj_m AS MATERIALIZED (SELECT *, row_number() OVER () AS __sorbel_mid, CAST({lg} AS GEOMETRY) AS __sorbel_mg FROM {m}),
  __sj_r AS MATERIALIZED (SELECT *, row_number() OVER () AS __sorbel_rid, CAST({rg} AS GEOMETRY) AS __sorbel_rg FROM {r}),
  __sj_me AS MATERIALIZED (SELECT __sorbel_mid AS id, ST_XMin(__sorbel_mg) AS x0, ST_YMin(__sorbel_mg) AS y0,
    ST_XMax(__sorbel_mg) AS x1, ST_YMax(__sorbel_mg) AS y1 FROM __sj_m WHERE ST_XMin(__sorbel_mg) IS NOT NULL),
  __sj_re AS MATERIALIZED (SELECT __sorbel_rid AS id, ST_XMin(__sorbel_rg) AS x0, ST_YMin(__sorbel_rg) AS y0,
    ST_XMax(__sorbel_rg) AS x1, ST_YMax(__sorbel_rg) AS y1 FROM __sj_r WHERE ST_XMin(__sorbel_rg) IS NOT NULL),
  __sj_cell AS MATERIALIZED (SELECT greatest(
      coalesce((SELECT avg(greatest(x1 - x0, y1 - y0)) FROM __sj_re), 0),
      coalesce((SELECT avg(greatest(x1 - x0, y1 - y0)) FROM __sj_me), 0),
      coalesce((SELECT greatest(max(x1) - min(x0), max(y1) - min(y0)) / 2048 FROM __sj_re), 0),
      1e-9) AS s),{mcells},{rcells},
  __sj_pairs AS (
    SELECT a.id AS mid, b.id AS rid FROM __sj_mc a JOIN __sj_rc b ON a.ix = b.ix AND a.iy = b.iy, __sj_cell c
      WHERE a.x0 <= b.x1 AND b.x0 <= a.x1 AND a.y0 <= b.y1 AND b.y0 <= a.y1
        AND floor(greatest(a.x0, b.x0) / c.s) = a.ix AND floor(greatest(a.y0, b.y0) / c.s) = a.iy
    UNION ALL
    SELECT a.id, b.id FROM __sj_mbig a JOIN __sj_re b
      ON a.x0 <= b.x1 AND b.x0 <= a.x1 AND a.y0 <= b.y1 AND b.y0 <= a.y1
    UNION ALL
    SELECT a.id, b.id FROM __sj_me a JOIN __sj_rbig b
      ON a.x0 <= b.x1 AND b.x0 <= a.x1 AND a.y0 <= b.y1 AND b.y0 <= a.y1
      WHERE a.id NOT IN (SELECT id FROM __sj_mbig)),
  __sj_hits AS (SELECT p.mid, p.rid FROM __sj_pairs p JOIN __sj_m a ON a.__sorbel_mid = p.mid
    JOIN __sj_r b ON b.__sorbel_rid = p.rid WHERE {fn}(a.__sorbel_mg, b.__sorbel_rg)))SQL",
      fmt::arg("head", head), fmt::arg("lg", lg), fmt::arg("rg", rg), fmt::arg("m", m), fmt::arg("r", r),
      fmt::arg("mcells", fmt::format(kCells, "m")), fmt::arg("rcells", fmt::format(kCells, "r")),
      fmt::arg("fn", fn));
}

std::string grid_join_sql(std::string_view main, std::string_view lookup, std::string_view left,
                          std::string_view right, std::string_view fn, std::string_view join,
                          const CrsGuard& guard) {
  return fmt::format(
      "{}\nSELECT m.* EXCLUDE (__sorbel_mid, __sorbel_mg), r.* EXCLUDE (__sorbel_rid, __sorbel_rg, __sorbel_hit)\n"
      "FROM __sj_m m {} JOIN (SELECT h.mid AS __sorbel_hit, b.* FROM __sj_hits h JOIN __sj_r b ON b.__sorbel_rid = "
      "h.rid) r\n  ON r.__sorbel_hit = m.__sorbel_mid\nWHERE {}",
      grid_ctes(guard.cte + ",", main, lookup, left, right, fn), join, guard.condition);
}

// The reject side: the main rows that match no lookup row, by the same grid.
std::string grid_reject_sql(std::string_view main, std::string_view lookup, std::string_view left,
                            std::string_view right, std::string_view fn) {
  return fmt::format(
      "{}\nSELECT m.* EXCLUDE (__sorbel_mid, __sorbel_mg) FROM __sj_m m WHERE m.__sorbel_mid NOT IN (SELECT mid FROM "
      "__sj_hits)",
      grid_ctes("", main, lookup, left, right, fn));
}

Result<std::string> layer_join_body(const Json& props, const NodeInputs& inputs, std::string_view node_id,
                                    std::string sql) {
  auto fail = [&](std::string_view what) {
    return config_error(fmt::format("node '{}' (xf.join.spatial): {}", node_id, what));
  };
  auto part = build_node_sql("xf.join.spatial", props, inputs, {}, false);
  if (!part) return fail(part.error());
  auto main = main_input_relation(inputs);
  auto lookup = lookup_input_relation(inputs);
  auto left = prop_non_empty_text(props, "leftGeomColumn");
  auto right = prop_non_empty_text(props, "rightGeomColumn");
  if (!main || !lookup || !left || !right) return fail("the spatial join needs both inputs and both geometry columns");
  std::string_view join = json_get_string(props, "joinType") == "left" ? "LEFT" : "INNER";
  CrsGuard guard = crs_guard_cte(*main, *left, *lookup, *right, "Spatial Join");
  const std::string_view fn = spatial_predicate(props);
  if (!replace_once(sql, *part, grid_join_sql(*main, *lookup, *left, *right, fn, join, guard)))
    return fail("the geometry layer does not know this form of the join");
  // The reject relation (when a later node reads it) is the main rows without a match, as the
  // SQL path writes it with NOT EXISTS; the layer finds them by the same grid.
  const std::string nested_reject =
      fmt::format("SELECT * FROM {} m WHERE NOT EXISTS (SELECT 1 FROM {} r WHERE {}(m.{}, r.{}))", quote_ident(*main),
                  quote_ident(*lookup), fn, quote_ident(*left), quote_ident(*right));
  replace_once(sql, nested_reject, grid_reject_sql(*main, *lookup, *left, *right, fn));
  return sql;
}

}  // namespace

Result<std::string> geometry_layer_sql(std::string_view component_id, const Json& props, std::string_view node_id,
                                       std::string sql) {
  auto unknown = [&] {
    return config_error(
        fmt::format("node '{}' ({}): the geometry layer does not know this form of the SQL", node_id, component_id));
  };
  if (is_measure(component_id)) {
    if (!replace_once(sql, kCatalogueUnitHead, kLayerUnitHead) || !replace_once(sql, kCatalogueUnitTail, kLayerUnitTail))
      return unknown();
  }
  // The layer's geometry-valued functions return a GEOMETRY without a CRS (the C interface
  // cannot type a result after its argument): each call is stamped with its input's CRS, a
  // constant DuckDB folds at bind time, so the column keeps the CRS in its type.
  struct KeepCrs {
    std::string_view component;
    const char* pattern;
    std::string replacement;
  };
  // The CRS is read from the input column's type (a cast to GEOMETRY drops it): the text inside
  // GEOMETRY('...'), empty for a plain GEOMETRY or any other type.
  auto crs_of = [](std::string_view col) {
    return fmt::format(R"(regexp_extract(typeof({}), 'GEOMETRY\(''([^'']*)''\)', 1))", col);
  };
  static const KeepCrs kKeepCrs[] = {
      {"xf.geo.buffer", R"(ST_Buffer\((CAST\((.*?) AS GEOMETRY\)), ([^()]*)\) AS )",
       "ST_SetCRS(ST_Buffer($1, $3), " + crs_of("$2") + ") AS "},
      {"xf.geo.flip", R"(ST_FlipCoordinates\((CAST\((.*?) AS GEOMETRY\))\))",
       "ST_SetCRS(ST_FlipCoordinates($1), " + crs_of("$2") + ")"},
      {"qa.geomrepair", R"(ST_MakeValid\((CAST\((.*?) AS GEOMETRY\))\))",
       "ST_SetCRS(ST_MakeValid($1), " + crs_of("$2") + ")"},
      {"xf.geo.clip", R"(ST_Intersection\((m\."(?:[^"]|"")*"), __c\.__g\))",
       "ST_SetCRS(ST_Intersection($1, __c.__g), " + crs_of("$1") + ")"},
      {"xf.geo.erase", R"(ST_Difference\((m\."(?:[^"]|"")*"), __e\.__g\))",
       "ST_SetCRS(ST_Difference($1, __e.__g), " + crs_of("$1") + ")"},
  };
  for (const KeepCrs& k : kKeepCrs) {
    if (k.component != component_id) continue;
    std::string out = std::regex_replace(sql, std::regex(k.pattern), k.replacement);
    if (out == sql) return unknown();
    sql = std::move(out);
  }
  if (component_id == "src.spatial" || component_id == "src.gdb") {
    // The layer's ST_Read cannot type its geometry column with the file's CRS: the column is
    // stamped with it, read by sorbel_file_crs (a constant DuckDB folds when binding).
    static const std::regex read(R"(SELECT \* FROM ST_Read\(('(?:[^']|'')*')(?:, layer=('(?:[^']|'')*'))?\))");
    std::smatch m;
    if (std::regex_search(sql, m, read)) {
      const std::string layer = m[2].matched ? m[2].str() : "''";
      const std::string replaced =
          fmt::format("SELECT * REPLACE (ST_SetCRS(geom, sorbel_file_crs({}, {})) AS geom) FROM {}", m[1].str(), layer,
                      m.str().substr(std::string_view("SELECT * FROM ").size()));
      sql.replace(static_cast<std::size_t>(m.position()), static_cast<std::size_t>(m.length()), replaced);
    }
  }
  if (component_id == "qa.geomvalidate") {
    // The check tests the column's own values: a text or blob that does not parse is invalid,
    // where a cast to GEOMETRY would stop the query at it.
    static const std::regex cast(R"(ST_IsValid\(CAST\((.*?) AS GEOMETRY\)\))");
    std::string out = std::regex_replace(sql, cast, "ST_IsValid($1)");
    if (out == sql) return unknown();
    sql = std::move(out);
  }
  if (component_id == "xf.geo.reproject") {
    // ST_Transform(ST_SetCRS(g, 'from'), 'to', always_xy := f): the layer's ST_Transform takes
    // both CRSs and the flag by position, and the result is stamped with the target CRS.
    static const std::regex transform(
        R"(ST_Transform\(ST_SetCRS\((CAST\(.* AS GEOMETRY\)), ('(?:[^']|'')*')\), ('(?:[^']|'')*'), always_xy := (true|false)\))");
    std::string out = std::regex_replace(sql, transform, "ST_SetCRS(ST_Transform($1, $2, $3, $4), $3)",
                                         std::regex_constants::format_first_only);
    if (out == sql) return unknown();
    sql = std::move(out);
  }
  return sql;
}

Result<PlanStage> compile_geometry_sink(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer) return compile_sink_stage(args);
  NodeCompileArgs layer_args{args.node,         args.component_id,    args.props, args.inputs,
                             args.upstream_columns, args.common,     args.consumer_counts,
                             kNoSetupSql,       args.reject_feeders};
  return compile_sink_stage(layer_args);
}

Result<PlanStage> compile_geometry_step(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer) return compile_sql_stage(args);
  // No set-up: our duckdb program loads the layer in any session whose SQL calls an ST_
  // function, so the node's relation can stay a view that later stages read.
  NodeCompileArgs layer_args{args.node,         args.component_id,    args.props, args.inputs,
                             args.upstream_columns, args.common,     args.consumer_counts,
                             kNoSetupSql,       args.reject_feeders};
  TRY_ASSIGN(PlanStage stage, compile_sql_stage(layer_args));
  if (stage.native)
    return config_error(fmt::format(
        "node '{}' ({}): the geometry layer runs the node as a view or table only; remove its materialize target",
        args.node.id, args.component_id));
  if (args.component_id == "xf.join.spatial") {
    TRY_ASSIGN(stage.sql, layer_join_body(args.props, args.inputs, args.node.id, std::move(stage.sql)));
  }
  TRY_ASSIGN(stage.sql, geometry_layer_sql(args.component_id, args.props, args.node.id, std::move(stage.sql)));
  return stage;
}

}  // namespace sorbel
