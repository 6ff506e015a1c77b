#include "engine/plan/compilers/sql_stage_compiler.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/reach/stage_reach.h"
#include "engine/base/reach/stage_scan.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/columns/builders.h"
#include "engine/builders/join_builders.h"
#include "engine/builders/node_sql.h"
#include "engine/builders/quality/builders.h"
#include "engine/builders/rowset_builders.h"
#include "engine/context/engine_settings.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/source_helpers.h"

namespace sorbel {

namespace {

using Counts = std::map<std::string, std::uint64_t>;

std::uint64_t count_of(const Counts& counts, const std::string& relation) {
  auto it = counts.find(relation);
  return it == counts.end() ? 0 : it->second;
}

bool is_attached_source(std::string_view id) {
  return one_of(id, {"src.postgres", "src.cockroach", "src.pgvector", "src.redshift", "src.mysql",
                     "src.mariadb", "src.motherduck", "src.bigquery", "src.quack", "src.ducklake",
                     "src.iceberg", "src.delta"});
}

// The refused rows with the node id, the error code and the time they were refused.
std::string reject_rows_sql(const PipelineNode& node, std::string_view code, const std::string& sql) {
  return fmt::format(
      "SELECT *, '{}' AS __node_id, '{}' AS __error_code, CURRENT_TIMESTAMP AS __rejected_at "
      "FROM ({})",
      escape_sql_literal(node.id), code, sql);
}

Result<std::optional<std::string>> reject_failure(const PipelineNode& node, std::string_view component_id,
                                                  const std::string& text) {
  return config_error(compile_error_text(node, component_id, text));
}

Result<std::optional<std::string>> delimited_reject_sql(const PipelineNode& node, std::string_view component_id,
                                                        const Json& props, const NodeInputs& inputs) {
  auto sql = build_csv_reject_sql(props, declared_schema(node), component_id == "src.tsv");
  if (!sql) return std::optional<std::string>();
  return std::optional<std::string>(reject_rows_sql(node, "parse_error", *sql));
}

// How the errors a node's own SQL raises while the query runs name the node, as compile errors
// do: the query may be evaluated by a later node (a view read by a sink), whose name the run
// puts in front.
std::string run_time_node_name(const PipelineNode& node, std::string_view component_id) {
  return node_display_name(node.data.label, component_id, node.id);
}

Result<std::optional<std::string>> filter_reject_sql(const PipelineNode& node, std::string_view component_id,
                                                     const Json& props, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return config_error(compile_error_text(node, component_id, "filter: missing main input"));
  // The same condition as the main output (a Python expression translated the same way, the
  // "filterSql" fallback), or the rows it drops would be in neither relation. A row whose
  // condition is NULL is not kept, so it is rejected.
  auto condition = filter_condition_sql(props, run_time_node_name(node, component_id));
  if (!condition) return config_error(compile_error_text(node, component_id, condition.error()));
  return std::optional<std::string>(
      fmt::format("SELECT * FROM {} WHERE NOT COALESCE(({}), FALSE)", quote_ident(*main), *condition));
}

// The two relations a join's reject relation compares: the rows of `main` without a partner in
// `lookup`.
struct JoinSides {
  std::string main, lookup;
};

// Config "{join} reject: missing main input" / "... lookup input", naming the node.
Result<JoinSides> join_sides(const PipelineNode& node, std::string_view component_id, const NodeInputs& inputs,
                             std::string_view join) {
  std::optional<std::string> main = main_input_relation(inputs);
  if (!main)
    return config_error(compile_error_text(node, component_id, fmt::format("{} reject: missing main input", join)));
  std::optional<std::string> lookup = lookup_input_relation(inputs);
  if (!lookup)
    return config_error(compile_error_text(node, component_id, fmt::format("{} reject: missing lookup input", join)));
  return JoinSides{std::move(*main), std::move(*lookup)};
}

Result<std::optional<std::string>> spatial_join_reject_sql(const PipelineNode& node, std::string_view component_id,
                                                           const Json& props, const NodeInputs& inputs) {
  auto fail = [&](const std::string& text) { return reject_failure(node, component_id, text); };
  TRY_ASSIGN(const JoinSides sides, join_sides(node, component_id, inputs, "spatial join"));
  auto left = prop_non_empty_text(props, "leftGeomColumn");
  if (!left) return fail("spatial join reject: leftGeomColumn required");
  auto right = prop_non_empty_text(props, "rightGeomColumn");
  if (!right) return fail("spatial join reject: rightGeomColumn required");
  return std::optional<std::string>(fmt::format(
      "SELECT * FROM {} m WHERE NOT EXISTS (SELECT 1 FROM {} r WHERE {}(m.{}, r.{}))", quote_ident(sides.main),
      quote_ident(sides.lookup), spatial_predicate(props), quote_ident(*left), quote_ident(*right)));
}

Result<std::optional<std::string>> join_reject_sql(const PipelineNode& node, std::string_view component_id,
                                                   const Json& props, const NodeInputs& inputs) {
  TRY_ASSIGN(const JoinSides sides, join_sides(node, component_id, inputs, "join"));
  auto keys = parse_join_keys(props);
  if (!keys) return reject_failure(node, component_id, keys.error());
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i < std::min(keys->left.size(), keys->right.size()); ++i)
    pairs.push_back(fmt::format("m.{} = r.{}", quote_ident(keys->left[i]), quote_ident(keys->right[i])));
  std::string condition;
  for (std::size_t i = 0; i < pairs.size(); ++i) condition += (i ? " AND " : "") + pairs[i];
  return std::optional<std::string>(fmt::format("SELECT * FROM {} m WHERE NOT EXISTS (SELECT 1 FROM {} r WHERE {})",
                                                quote_ident(sides.main), quote_ident(sides.lookup), condition));
}

using RejectSqlFn = Result<std::optional<std::string>> (*)(const PipelineNode& node,
                                                          std::string_view component_id,
                                                          const Json& props, const NodeInputs& inputs);

struct RejectSqlEntry {
  std::string_view id;
  RejectSqlFn build;
};

// Readers and transforms whose reject output is built from their own settings; the checks
// below share one builder each.
constexpr RejectSqlEntry kRejectBuilders[] = {
    {"src.csv", delimited_reject_sql},
    {"src.tsv", delimited_reject_sql},
    {"xf.filter", filter_reject_sql},
    {"xf.join.spatial", spatial_join_reject_sql},
    {"xf.join", join_reject_sql},
    {"xf.join.inner", join_reject_sql},
    {"xf.lookup", join_reject_sql},
    {"xf.lookup.outer", join_reject_sql},
    {"xf.semi", join_reject_sql},
    {"xf.semi.join", join_reject_sql},
};

// The quality checks whose failing rows make a reject relation, with the error code each row
// carries.
struct QualityCheck {
  std::string_view id, code;
};
constexpr QualityCheck kQualityChecks[] = {{"qa.notnull", "not_null"},     {"qa.schemavalidate", "missing_value"},
                                           {"qa.range", "out_of_range"},   {"qa.regex", "pattern_mismatch"},
                                           {"qa.unique", "duplicate_key"}, {"qa.refintegrity", "orphan_key"},
                                           {"qa.outlier", "outlier"}};

std::expected<std::string, std::string> failing_rows_sql(std::string_view component_id, const Json& props,
                                                         const NodeInputs& inputs) {
  if (component_id == "qa.refintegrity") return build_refintegrity_sql(inputs, props, true);
  if (component_id == "qa.outlier") return build_outlier_sql(inputs, props, true);
  return build_validator_sql(inputs, props, component_id, true);
}

Result<std::optional<std::string>> reject_sql_for(const PipelineNode& node,
                                                  std::string_view component_id, const Json& props,
                                                  const NodeInputs& inputs) {
  for (const RejectSqlEntry& entry : kRejectBuilders)
    if (entry.id == component_id) return entry.build(node, component_id, props, inputs);
  auto wrap = [&](std::string_view code, const std::string& sql) { return reject_rows_sql(node, code, sql); };
  auto fail = [&](const std::string& text) { return reject_failure(node, component_id, text); };
  for (const QualityCheck& check : kQualityChecks) {
    if (component_id != check.id) continue;
    std::expected<std::string, std::string> sql = failing_rows_sql(component_id, props, inputs);
    if (!sql) return fail(sql.error());
    return std::optional<std::string>(wrap(check.code, *sql));
  }
  return std::optional<std::string>();
}

// The rows a check set to warn let through although they failed it: the check's failing-rows
// SELECT over its own relation, which holds every input row. None for other nodes.
std::optional<std::string> warned_rows_sql(const PipelineNode& node, std::string_view component_id,
                                           const Json& props) {
  auto on_fail = json_get_string(props, "onFail");
  if (!on_fail || ascii_lower(trim_view(*on_fail)) != "warn") return std::nullopt;
  if (component_id == "qa.refintegrity") return std::nullopt;  // it has no onFail
  if (std::none_of(std::begin(kQualityChecks), std::end(kQualityChecks),
                   [&](const QualityCheck& c) { return c.id == component_id; }))
    return std::nullopt;
  NodeInputs own;
  own["main"] = {node.id};
  auto sql = failing_rows_sql(component_id, props, own);
  if (!sql) return std::nullopt;
  return *sql;
}


// The SQL path: setup, the relation built from the node's SELECT, its reject relation and
// alias view.
Result<PlanStage> sql_stage(const PipelineNode& node, std::string_view component_id, const Json& props,
                            const NodeInputs& inputs, const Counts& counts,
                            const std::set<std::string>& reject_feeders, const std::string& setup,
                            const PlanStage& common) {
  PlanStage stage = common;
  const std::vector<Column>& schema = declared_schema(node);

  if (one_of(component_id, {"code.sql", "code.sqltemplate"})) {
    if (prop_bool(props, "pureSql", false)) {
      auto body = build_node_sql(component_id, props, inputs, schema, false);
      if (!body) return config_error(compile_error_text(node, component_id, body.error()));
      stage.sql = setup + *body;
      stage.no_relation = true;
      return stage;
    }
  }

  // readOptions pairs are written into the read unescaped: refuse anything that is not a
  // plain option before any SQL exists.
  if (component_id == "src.csv" || component_id == "src.tsv")
    if (auto bad = csv_read_option_error(props))
      return config_error(compile_error_text(node, component_id, *bad));

  const std::string reject_relation = port_relation_name(node.id, std::string("reject"));
  const std::uint64_t reject_readers = count_of(counts, reject_relation);
  std::vector<StageScan> scans;
  std::optional<ScanScope> scanning(std::in_place, scans);
  auto body = build_node_sql(component_id, props, inputs, schema, reject_readers > 0,
                             run_time_node_name(node, component_id));
  scanning.reset();
  if (!body) {
    std::string why = body.error();
    if (why.find("missing") != std::string::npos && why.find("input") != std::string::npos)
      why += input_port_hint(component_id, inputs);
    return config_error(compile_error_text(node, component_id, why));
  }
  // The file reader the node's SELECT is, when a builder declared it as the whole SELECT.
  std::optional<StageScan> scan;
  for (StageScan& s : scans)
    if (s.select == *body) scan = std::move(s);
  // DuckDB's CSV and JSON readers land a number past a 64-bit float as infinity without a word.
  if (one_of(component_id, {"src.csv", "src.tsv", "src.json", "src.jsonl"}))
    *body = refuse_infinite_numbers_sql(*body, component_id);
  const std::uint64_t readers = count_of(counts, node.id);

  std::optional<std::string> reject_sql;
  if (reject_readers > 0) {
    TRY_ASSIGN(reject_sql, reject_sql_for(node, component_id, props, inputs));
  }

  const std::string materialize = json_get_string(props, "materialize").value_or("auto");
  const bool pivot_like = one_of(component_id, {"xf.transpose", "xf.pivot", "xf.zip"});
  const bool has_setup = !setup.empty();
  const bool view_wanted = current_engine_settings().force_views || materialize == "view";
  const bool table_word = materialize_makes_table(materialize);
  // A memory limit does not make a table: in one script the limit bounds the statement that
  // computes the view's rows, and a stage run on its own copies its view in its own process.
  const bool table_wanted =
      table_word || (!view_wanted && (stage.limits.continue_on_failure || stage.limits.retry_attempts >= 2));
  auto kind_for = [&](std::uint64_t n) {
    return !pivot_like && !has_setup && !table_wanted && (n < 2 || view_wanted) ? "VIEW" : "TABLE";
  };

  auto snapshot = [&](std::string setup_sql) {
    Json s = Json::object();
    s["relation"] = node.id;
    s["setup_sql"] = std::move(setup_sql);
    s["select_sql"] = *body;
    return NativeStage{"snapshot_attached_source", JsonValue(std::move(s))};
  };

  // An attached source read by one stage is copied out once rather than re-read through the
  // attachment by every query of a view.
  if (readers < 2 && has_setup && !reject_sql && materialize != "view" && is_attached_source(component_id))
    stage.native = snapshot(setup);

  stage.inline_candidate = (materialize == "view" || materialize == "auto") && readers < 2 &&
                           has_setup && !reject_sql && !reject_feeders.contains(node.id);

  if (setup.find("AS sorbel_src") != std::string::npos && is_attached_source(component_id) &&
      !reject_sql) {
    auto sql_text = json_get_string(props, "sql");
    auto query = json_get_string(props, "query");
    if (json_get_string(props, "mode") == "sql" || (sql_text && !trim_view(*sql_text).empty()) ||
        (query && !trim_view(*query).empty())) {
      stage.native = snapshot(setup + "SET search_path='sorbel_src'; ");
      stage.inline_candidate = false;
    }
  }

  if (!stage.native && materialize == "disk" && !reject_sql) stage.native = snapshot(setup);

  if (!stage.native && !reject_sql && (materialize == "duckdb" || materialize == "duckdbfile")) {
    Json s = Json::object();
    s["relation"] = node.id;
    s["setup_sql"] = setup;
    s["select_sql"] = *body;
    if (materialize == "duckdbfile") {
      auto path = json_get_string(props, "materializePath");
      if (!path || trim_view(*path).empty())
        return config_error(fmt::format(
            "{}: a DuckDB file path (materializePath) is required for the 'DuckDB file "
            "(persistent)' materialize target",
            component_id));
      s["path"] = *path;
      declare_path(*path, ReachAccess::Write, ReachShape::File, "materializePath");
    }
    stage.native = NativeStage{"run_duckdb_materialize_sink", JsonValue(std::move(s))};
  }

  stage.sql = fmt::format("{}CREATE OR REPLACE {} {} AS {}", setup, kind_for(readers),
                          quote_ident(node.id), *body);
  stage.warn_count_sql = warned_rows_sql(node, component_id, props);
  if (reject_sql)
    stage.sql += fmt::format("; CREATE OR REPLACE {} {} AS {}", kind_for(reject_readers),
                             quote_ident(reject_relation), *reject_sql);
  const bool aliased = node.data.alias && !node.data.alias->empty() && !iequals_ascii(*node.data.alias, node.id);
  if (aliased)
    stage.sql += fmt::format("; CREATE OR REPLACE VIEW {} AS SELECT * FROM {}",
                             quote_ident(*node.data.alias), quote_ident(node.id));
  // The stage is the one view of the reader when nothing else went into its SQL.
  if (scan && !stage.native && !has_setup && !reject_sql && !aliased && std::string_view(kind_for(readers)) == "VIEW") {
    stage.scan = std::move(scan);
    stage.scan_sql = stage.sql;
    stage.reads_open = false;
  }
  return stage;
}

}  // namespace

Result<PlanStage> compile_sql_stage(const NodeCompileArgs& args) {
  return sql_stage(args.node, args.component_id, args.props, args.inputs, args.consumer_counts,
                   args.reject_feeders, args.setup, args.common);
}

}  // namespace sorbel
