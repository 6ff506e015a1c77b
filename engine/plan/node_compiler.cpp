#include "engine/plan/node_compiler.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/column_builders.h"
#include "engine/builders/join_builders.h"
#include "engine/builders/node_sql.h"
#include "engine/builders/quality_builders.h"
#include "engine/builders/rowset_builders.h"
#include "engine/base/sha256.h"
#include "engine/context/engine_settings.h"
#include "engine/doc/doc_writer.h"
#include "engine/base/sql_text.h"
#include "engine/plan/ai_local_compiler.h"
#include "engine/plan/archive_model_compiler.h"
#include "engine/plan/artifact_copy_compiler.h"
#include "engine/plan/lance_pixeltable_compiler.h"
#include "engine/plan/asset_identity.h"
#include "engine/plan/avro_qvd_compiler.h"
#include "engine/plan/changed_source_settings.h"
#include "engine/plan/ai_compiler.h"
#include "engine/plan/compile_ai_budget.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/control_compilers.h"
#include "engine/plan/database_driver_compiler.h"
#include "engine/plan/database_service_compiler.h"
#include "engine/plan/dbt_compiler.h"
#include "engine/plan/ftp_compiler.h"
#include "engine/plan/document_connector_compiler.h"
#include "engine/plan/jq_compiler.h"
#include "engine/plan/messaging_compiler.h"
#include "engine/plan/service_connector_compiler.h"
#include "engine/plan/odbc_connector_compiler.h"
#include "engine/plan/plugin_compiler.h"
#include "engine/plan/postgres_cdc_compiler.h"
#include "engine/plan/code_compiler.h"
#include "engine/plan/python_compiler.h"
#include "engine/plan/shell_git_compiler.h"
#include "engine/plan/stateful_compilers.h"
#include "engine/plan/xml_compiler.h"
#include "engine/readers/csv_options.h"
#include "engine/doc/catalog.h"
#include "engine/readers/http_options.h"
#include "engine/doc/node_props.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/setup_sql.h"
#include "engine/readers/sink_sql.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {


using Counts = std::map<std::string, std::uint64_t>;

std::uint64_t count_of(const Counts& counts, const std::string& relation) {
  auto it = counts.find(relation);
  return it == counts.end() ? 0 : it->second;
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

// A JSON boolean, or a string equal to "true" in any letter case.
bool loose_true(const Json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && iequals_ascii(v->get_ref<const std::string&>(), "true");
}

EngineError not_in_build(std::string_view component_id) {
  return EngineError::unsupported(fmt::format("{} is not available in this build yet", component_id));
}

bool is_attached_source(std::string_view id) {
  return one_of(id, {"src.postgres", "src.cockroach", "src.pgvector", "src.redshift", "src.mysql",
                     "src.mariadb", "src.motherduck", "src.bigquery", "src.quack", "src.ducklake",
                     "src.iceberg", "src.delta"});
}


// What the SQL path hands to the common finish besides the stage fields.
struct Compiled {
  PlanStage stage;
  std::optional<NativeStage> native;
};

// A natively run stage carries its step beside the plan stage, not inside it.
Compiled with_native_step(PlanStage stage) {
  Compiled compiled;
  compiled.native = std::move(stage.native);
  stage.native.reset();
  compiled.stage = std::move(stage);
  return compiled;
}

// A native stage whose executor does all the work: no SQL runs for it.
Compiled native_step_without_sql(PlanStage stage) {
  Compiled out = with_native_step(std::move(stage));
  out.stage.sql.clear();
  return out;
}

const std::vector<Column>& declared_schema(const PipelineNode& node) {
  static const std::vector<Column> kNone;
  return node.data.schema ? *node.data.schema : kNone;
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
  const std::vector<Column>& schema = declared_schema(node);
  auto wrap = [&](std::string_view code, const std::string& sql) { return reject_rows_sql(node, code, sql); };
  auto sql = build_csv_reject_sql(props, schema, component_id == "src.tsv");
  if (!sql) return std::optional<std::string>();
  return std::optional<std::string>(wrap("parse_error", *sql));
}

// How the errors a node's own SQL raises while the query runs name the node, as compile errors
// do: the query may be evaluated by a later node (a view read by a sink), whose name the run
// puts in front.
std::string run_time_node_name(const PipelineNode& node, std::string_view component_id) {
  return fmt::format("{} ({} / {})", node.data.label, component_id, node.id);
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

Result<std::optional<std::string>> spatial_join_reject_sql(const PipelineNode& node, std::string_view component_id,
                                                           const Json& props, const NodeInputs& inputs) {
  auto fail = [&](const std::string& text) { return reject_failure(node, component_id, text); };
  auto main = main_input_relation(inputs);
  if (!main) return fail("spatial join reject: missing main input");
  auto lookup = lookup_input_relation(inputs);
  if (!lookup) return fail("spatial join reject: missing lookup input");
  auto left = prop_non_empty_text(props, "leftGeomColumn");
  if (!left) return fail("spatial join reject: leftGeomColumn required");
  auto right = prop_non_empty_text(props, "rightGeomColumn");
  if (!right) return fail("spatial join reject: rightGeomColumn required");
  return std::optional<std::string>(fmt::format(
      "SELECT * FROM {} m WHERE NOT EXISTS (SELECT 1 FROM {} r WHERE {}(m.{}, r.{}))", quote_ident(*main),
      quote_ident(*lookup), spatial_predicate(props), quote_ident(*left), quote_ident(*right)));
}

Result<std::optional<std::string>> join_reject_sql(const PipelineNode& node, std::string_view component_id,
                                                   const Json& props, const NodeInputs& inputs) {
  auto fail = [&](const std::string& text) { return reject_failure(node, component_id, text); };
  auto main = main_input_relation(inputs);
  if (!main) return fail("join reject: missing main input");
  auto lookup = lookup_input_relation(inputs);
  if (!lookup) return fail("join reject: missing lookup input");
  auto keys = parse_join_keys(props);
  if (!keys) return fail(keys.error());
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i < std::min(keys->left.size(), keys->right.size()); ++i)
    pairs.push_back(fmt::format("m.{} = r.{}", quote_ident(keys->left[i]), quote_ident(keys->right[i])));
  std::string condition;
  for (std::size_t i = 0; i < pairs.size(); ++i) condition += (i ? " AND " : "") + pairs[i];
  return std::optional<std::string>(fmt::format("SELECT * FROM {} m WHERE NOT EXISTS (SELECT 1 FROM {} r WHERE {})",
                                                quote_ident(*main), quote_ident(*lookup), condition));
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
Result<Compiled> compile_sql_path(const PipelineNode& node, std::string_view component_id,
                                  const Json& props, const NodeInputs& inputs, const Counts& counts,
                                  const std::set<std::string>& reject_feeders,
                                  const std::string& setup, const PlanStage& common) {
  Compiled out{common, std::nullopt};
  PlanStage& stage = out.stage;
  const std::vector<Column>& schema = declared_schema(node);

  if (one_of(component_id, {"code.sql", "code.sqltemplate"})) {
    if (prop_bool(props, "pureSql", false)) {
      auto body = build_node_sql(component_id, props, inputs, schema, false);
      if (!body) return config_error(compile_error_text(node, component_id, body.error()));
      stage.sql = setup + *body;
      stage.no_relation = true;
      return out;
    }
  }

  // readOptions pairs are written into the read unescaped: refuse anything that is not a
  // plain option before any SQL exists.
  if (component_id == "src.csv" || component_id == "src.tsv")
    if (auto bad = csv_read_option_error(props))
      return config_error(compile_error_text(node, component_id, *bad));

  const std::string reject_relation = port_relation_name(node.id, std::string("reject"));
  const std::uint64_t reject_readers = count_of(counts, reject_relation);
  auto body = build_node_sql(component_id, props, inputs, schema, reject_readers > 0,
                             run_time_node_name(node, component_id));
  if (!body) return config_error(compile_error_text(node, component_id, body.error()));
  const std::uint64_t readers = count_of(counts, node.id);

  std::optional<std::string> reject_sql;
  if (reject_readers > 0) {
    TRY_ASSIGN(reject_sql, reject_sql_for(node, component_id, props, inputs));
  }

  const std::string materialize = json_get_string(props, "materialize").value_or("auto");
  const bool pivot_like = one_of(component_id, {"xf.transpose", "xf.pivot", "xf.zip"});
  const bool has_setup = !setup.empty();
  const bool view_wanted = current_engine_settings().force_views || materialize == "view";
  const bool table_word = one_of(materialize, {"table", "memory", "disk", "duckdb", "duckdbfile"});
  const bool table_wanted =
      table_word || (!view_wanted && (stage.limits.memory_limit_mb.has_value() ||
                                      stage.limits.continue_on_failure ||
                                      stage.limits.retry_attempts >= 2));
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
    out.native = snapshot(setup);

  stage.inline_candidate = (materialize == "view" || materialize == "auto") && readers < 2 &&
                           has_setup && !reject_sql && !reject_feeders.contains(node.id);

  if (setup.find("AS sorbel_src") != std::string::npos && is_attached_source(component_id) &&
      !reject_sql) {
    auto sql_text = json_get_string(props, "sql");
    auto query = json_get_string(props, "query");
    if (json_get_string(props, "mode") == "sql" || (sql_text && !trim_view(*sql_text).empty()) ||
        (query && !trim_view(*query).empty())) {
      out.native = snapshot(setup + "SET search_path='sorbel_src'; ");
      stage.inline_candidate = false;
    }
  }

  if (!out.native && materialize == "disk" && !reject_sql) out.native = snapshot(setup);

  if (!out.native && !reject_sql && (materialize == "duckdb" || materialize == "duckdbfile")) {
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
    }
    out.native = NativeStage{"run_duckdb_materialize_sink", JsonValue(std::move(s))};
  }

  stage.sql = fmt::format("{}CREATE OR REPLACE {} {} AS {}", setup, kind_for(readers),
                          quote_ident(node.id), *body);
  stage.warn_count_sql = warned_rows_sql(node, component_id, props);
  if (reject_sql)
    stage.sql += fmt::format("; CREATE OR REPLACE {} {} AS {}", kind_for(reject_readers),
                             quote_ident(reject_relation), *reject_sql);
  if (node.data.alias && !node.data.alias->empty() && !iequals_ascii(*node.data.alias, node.id))
    stage.sql += fmt::format("; CREATE OR REPLACE VIEW {} AS SELECT * FROM {}",
                             quote_ident(*node.data.alias), quote_ident(node.id));
  return out;
}

// The settings of the run_upsert_sink stage: the server merges the rows into the attached
// table itself (ON CONFLICT on the Postgres wire, ON DUPLICATE KEY on the MySQL wire).
Result<Json> upsert_sink_spec(std::string_view component_id, const Json& props, const std::string& relation,
                              const std::string& setup) {
  std::vector<std::string> conflict = prop_text_list(props, "conflictColumns");
  if (conflict.empty())
    return config_error(fmt::format("{}: upsert mode needs at least one column in Conflict columns", component_id));
  auto table = prop_non_empty_text(props, "tableName");
  if (!table) return config_error(fmt::format("{}: table name is required", component_id));
  auto schema = prop_non_empty_text(props, "schemaName");
  const bool postgres_wire = component_id == "snk.postgres" || component_id == "snk.cockroach";
  Json spec = Json::object();
  spec["setup_sql"] = setup;
  spec["target"] = qualified_table_name("sorbel_dst", component_id, schema, *table);
  spec["relation"] = relation;
  spec["schema_name"] = schema ? Json(*schema) : Json(nullptr);
  spec["table_name"] = *table;
  spec["conflict_columns"] = conflict;
  auto delete_column = upsert_delete_column(props);
  spec["delete_column"] = delete_column ? Json(*delete_column) : Json(nullptr);
  spec["delete_value"] = upsert_delete_value(props);
  spec["family"] = postgres_wire ? 0 : 1;
  return spec;
}

// Sinks that DuckDB writes: the shared write fields, then the write statement after the setup.
Result<Compiled> compile_sink_path(const PipelineNode& node, std::string_view component_id,
                                   const Json& props, const NodeInputs& inputs,
                                   const std::vector<std::string>& upstream_columns,
                                   const std::string& setup, const PlanStage& common) {
  Compiled out{common, std::nullopt};
  PlanStage& stage = out.stage;
  auto main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  stage.input_relation = *main;
  stage.main_input = *main;
  SinkWrite& sink = stage.sink.emplace();
  sink.path = prop_non_empty_text(props, "path");
  sink.mode = prop_non_empty_text(props, "mode");
  sink.target = sink_target_path(component_id, props);
  sink.compression = prop_non_empty_text(props, "compression");
  sink.direct_write = loose_true(find_prop(props, "directWrite"));

  if (sink.mode == "upsert" &&
      one_of(component_id, {"snk.postgres", "snk.cockroach", "snk.mysql", "snk.mariadb"})) {
    TRY_ASSIGN(Json spec, upsert_sink_spec(component_id, props, *main, setup));
    spec["node_id"] = node.id;
    out.native = NativeStage{"run_upsert_sink", JsonValue(std::move(spec))};
    return out;
  }

  const std::vector<Column>& schema = declared_schema(node);
  std::vector<std::string> columns;
  if (!schema.empty())
    for (const Column& c : schema) columns.push_back(c.name);
  else
    columns = upstream_columns;
  TRY_ASSIGN(std::string write, build_sink_sql(component_id, props, *main, columns, schema));
  stage.sql = setup + write;
  stage.local_target = sink_local_target(component_id, props, schema);
  return out;
}

// ----- stage paths -----

// One way of compiling a node: the sink writers, the control steps, the SQL builders, or the
// answer that the component runs natively in a part of the engine this build lacks.
// What every stage path is given: the node, its component, its properties and inputs, what the
// plan knows around it, its set-up SQL and the stage fields common to every path.
struct StagePathArgs {
  const PipelineNode& node;
  std::string_view component_id;
  const Json& props;
  const NodeInputs& inputs;
  const Counts& consumer_counts;
  const std::set<std::string>& reject_feeders;
  const std::vector<std::string>& upstream_columns;
  const std::string& setup;
  const PlanStage& common;
};

using StagePathFn = Result<Compiled> (*)(const StagePathArgs& args);

struct StagePathEntry {
  std::string_view id;
  StagePathFn compile;
};

struct StagePathPrefix {
  std::string_view prefix;
  StagePathFn compile;
};

Result<Compiled> not_in_build_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  return std::unexpected(not_in_build(component_id));
}

// SaaS, REST, search, vector-store and key-value connectors: native stages built by the service
// connector compiler (service_connector_compiler.h).
Result<Compiled> service_connector_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(PlanStage stage,
             compile_service_connector(ServiceNodeArgs{node, component_id, props, inputs, upstream_columns, common, consumer_counts}));
  return with_native_step(std::move(stage));
}

Result<Compiled> sink_path(const StagePathArgs& args);

// Database and warehouse connectors that run through a driver or service API of their own:
// native stages built by the database driver compiler (database_driver_compiler.h), unless it
// hands the node back to the sinks that DuckDB writes.
Result<Compiled> database_driver_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  if (database_driver_declines(component_id, props)) return sink_path(args);
  TRY_ASSIGN(PlanStage stage, compile_database_driver_connector(
                                  NativeNodeArgs{node, component_id, props, inputs, upstream_columns, common, consumer_counts}));
  return with_native_step(std::move(stage));
}

// src.changed: a native source that lands its rows in the node's table itself.
Result<Compiled> changed_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(Json settings, changed_source_settings(component_id, node.id, props));
  Compiled out{common, NativeStage{std::string(kChangedSourceKind), JsonValue(std::move(settings))}};
  out.stage.sql.clear();
  return out;
}

// A native stage that reads no upstream rows: its settings only, no SQL and no input relation.
Compiled settings_only_stage(const PlanStage& common, std::string_view kind, Json settings) {
  Compiled out{common, NativeStage{std::string(kind), JsonValue(std::move(settings))}};
  out.stage.sql.clear();
  out.stage.input_relation.reset();
  return out;
}

// src.xml: a native source; documents mode finds its upstream relation in its settings.
Result<Compiled> xml_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(Json settings, xml_source_settings(component_id, node, props, main_input_relation(inputs)));
  return settings_only_stage(common, kXmlSourceKind, std::move(settings));
}

// snk.xml: a native sink that reads its upstream relation itself.
Result<Compiled> xml_sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  auto main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  TRY_ASSIGN(Json settings, xml_sink_settings(component_id, props, *main));
  Compiled out = settings_only_stage(common, kXmlSinkKind, std::move(settings));
  out.stage.input_relation = *main;
  out.stage.main_input = *main;
  out.stage.sink.emplace().path = prop_non_empty_text(props, "path");
  return out;
}

// src.git and code.shell: native stages that start a program and land what it printed.
Result<Compiled> git_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(Json settings, git_source_settings(component_id, node.id, props));
  return settings_only_stage(common, kGitSourceKind, std::move(settings));
}

// Database sinks run natively over a server's SQL or HTTP interface: no SQL, the upstream
// relation as their input, and a sink record so that the run treats them as sinks.
Compiled native_sink_stage(const PlanStage& common, std::string_view kind, Json settings,
                           const std::optional<std::string>& upstream, const Json& props) {
  Compiled out{common, NativeStage{std::string(kind), JsonValue(std::move(settings))}};
  out.stage.sql.clear();
  out.stage.input_relation = upstream;
  out.stage.main_input = upstream;
  SinkWrite& sink = out.stage.sink.emplace();
  sink.mode = prop_non_empty_text(props, "mode");
  return out;
}

Result<Compiled> execsource_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(Json settings, execsource_settings(node, component_id, props));
  return native_sink_stage(common, kExecSourceSinkKind, std::move(settings), std::nullopt, props);
}

Result<Compiled> database_service_sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  auto main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  Json settings;
  std::string_view kind;
  if (component_id == "snk.clickhouse") {
    TRY_ASSIGN(settings, clickhouse_sink_settings_of(component_id, *main, props));
    kind = kClickHouseSinkKind;
  } else if (component_id == "snk.neo4j") {
    TRY_ASSIGN(settings, neo4j_sink_settings_of(component_id, *main, props));
    kind = kNeo4jSinkKind;
  } else {
    TRY_ASSIGN(settings, turso_sink_settings_of(component_id, *main, props));
    kind = kTursoSinkKind;
  }
  return native_sink_stage(common, kind, std::move(settings), main, props);
}

Result<Compiled> database_service_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  if (component_id == "src.clickhouse") {
    TRY_ASSIGN(Json settings, clickhouse_source_settings_of(component_id, node.id, props));
    return settings_only_stage(common, kClickHouseSourceKind, std::move(settings));
  }
  if (component_id == "src.neo4j") {
    TRY_ASSIGN(Json settings, neo4j_source_settings_of(component_id, node.id, props));
    return settings_only_stage(common, kNeo4jSourceKind, std::move(settings));
  }
  TRY_ASSIGN(Json settings, turso_source_settings_of(component_id, node.id, props));
  return settings_only_stage(common, kTursoSourceKind, std::move(settings));
}

Result<Compiled> shell_step_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(Json settings, shell_step_settings(component_id, node.id, props));
  return settings_only_stage(common, kShellStepKind, std::move(settings));
}

// src.ftp: a native source over FTP or SFTP that lands the fetched files itself.
Result<Compiled> ftp_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(FtpStageSettings settings, ftp_source_settings(component_id, node.id, props));
  return settings_only_stage(common, settings.kind, std::move(settings.settings.get()));
}

// snk.ftp: exports the main input to a file and uploads it over FTP or SFTP.
Result<Compiled> ftp_sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  std::optional<std::string> main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  TRY_ASSIGN(FtpStageSettings settings, ftp_sink_settings(component_id, *main, props));
  Compiled out = settings_only_stage(common, settings.kind, std::move(settings.settings.get()));
  out.stage.input_relation = *main;
  out.stage.main_input = *main;
  out.stage.sink.emplace();
  return out;
}

// The settings of a broker, stream, listener, mail or clipboard source and its stage kind.
Result<NativeStage> messaging_source_stage(std::string_view component_id, const std::string& node_id,
                                           const Json& props) {
  Json settings;
  std::string_view kind;
  if (component_id == "src.kafka" || component_id == "src.redpanda") {
    TRY_ASSIGN(settings, kafka_source_settings(component_id, node_id, props));
    kind = kKafkaSourceKind;
  } else if (component_id == "src.nats") {
    TRY_ASSIGN(settings, nats_source_settings(component_id, node_id, props));
    kind = kNatsSourceKind;
  } else if (component_id == "src.rabbit") {
    TRY_ASSIGN(settings, rabbit_source_settings(component_id, node_id, props));
    kind = kRabbitSourceKind;
  } else if (component_id == "src.pubsub") {
    TRY_ASSIGN(settings, pubsub_source_settings(component_id, node_id, props));
    kind = kPubSubSourceKind;
  } else if (component_id == "src.kinesis") {
    TRY_ASSIGN(settings, kinesis_source_settings(component_id, node_id, props));
    kind = kKinesisSourceKind;
  } else if (component_id == "src.webhook") {
    TRY_ASSIGN(settings, webhook_source_settings(component_id, node_id, props));
    kind = kWebhookSourceKind;
  } else if (component_id == "src.websocket") {
    TRY_ASSIGN(settings, websocket_source_settings(component_id, node_id, props));
    kind = kWebSocketSourceKind;
  } else if (component_id == "src.email") {
    TRY_ASSIGN(settings, email_source_settings(component_id, node_id, props));
    kind = kEmailSourceKind;
  } else {
    settings = clipboard_source_settings(node_id);
    kind = kClipboardSourceKind;
  }
  return NativeStage{std::string(kind), JsonValue(std::move(settings))};
}

// The settings of a broker, WebSocket or mail sink and its stage kind; `main` is absent only
// for snk.email.
Result<NativeStage> messaging_sink_stage(std::string_view component_id, const std::optional<std::string>& main,
                                         const Json& props) {
  Json settings;
  std::string_view kind;
  if (component_id == "snk.kafka" || component_id == "snk.redpanda") {
    TRY_ASSIGN(settings, kafka_sink_settings(component_id, *main, props));
    kind = kKafkaSinkKind;
  } else if (component_id == "snk.nats") {
    TRY_ASSIGN(settings, nats_sink_settings(component_id, *main, props));
    kind = kNatsSinkKind;
  } else if (component_id == "snk.rabbit") {
    TRY_ASSIGN(settings, rabbit_sink_settings(component_id, *main, props));
    kind = kRabbitSinkKind;
  } else if (component_id == "snk.pubsub") {
    TRY_ASSIGN(settings, pubsub_sink_settings(component_id, *main, props));
    kind = kPubSubSinkKind;
  } else if (component_id == "snk.websocket") {
    TRY_ASSIGN(settings, websocket_sink_settings(component_id, *main, props));
    kind = kWebSocketSinkKind;
  } else {
    TRY_ASSIGN(settings, email_sink_settings(component_id, main, props));
    kind = kEmailSinkKind;
  }
  return NativeStage{std::string(kind), JsonValue(std::move(settings))};
}

// A pipeline may hold several brokers' nodes of one component: the refusal names the node
// before the component's own text.
std::unexpected<EngineError> messaging_refusal(const PipelineNode& node, std::string_view component_id,
                                               const EngineError& error) {
  return config_error(compile_error_text(node, component_id, error.message()));
}

// Broker, stream, listener, mail and clipboard sources: native stages that land the node's
// relation themselves; nothing is connected while the plan is built.
Result<Compiled> messaging_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  Result<NativeStage> native = messaging_source_stage(component_id, node.id, props);
  if (!native) return messaging_refusal(node, component_id, native.error());
  return settings_only_stage(common, native->kind, std::move(native->settings.get()));
}

// Broker, WebSocket and mail sinks: native stages that read their upstream rows themselves.
// Only snk.email may have nothing wired in (it then sends one fixed message).
Result<Compiled> messaging_sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  std::optional<std::string> main = main_input_relation(inputs);
  if (!main && component_id != "snk.email") return config_error(missing_main_input_error(node));
  Result<NativeStage> native = messaging_sink_stage(component_id, main, props);
  if (!native) return messaging_refusal(node, component_id, native.error());
  // A fixed message reads no relation: the stage has no input, and its settings carry "".
  Compiled out = settings_only_stage(common, native->kind, std::move(native->settings.get()));
  out.stage.input_relation = main;
  out.stage.main_input = main;
  out.stage.sink.emplace();
  return out;
}

// src.avro, src.qvd: native sources that read one file into the node's table.
Result<Compiled> avro_qvd_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(NativeStage native, compile_avro_qvd_source(component_id, node.id, props));
  return settings_only_stage(common, native.kind, std::move(native.settings.get()));
}

// snk.avro, snk.qvd: native sinks that write their main input into one file.
Result<Compiled> avro_qvd_sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_avro_qvd_sink(node, component_id, props, inputs, stage));
  return with_native_step(std::move(stage));
}

// src.teradata, src.db2, src.access: native readers over ODBC drivers.
Result<Compiled> odbc_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(Json settings, odbc_source_settings(node, component_id, props));
  std::string_view kind = component_id == "src.teradata" ? kTeradataSourceKind
                          : component_id == "src.db2"    ? kDb2SourceKind
                                                         : kAccessSourceKind;
  return settings_only_stage(common, kind, std::move(settings));
}

// snk.teradata, snk.db2, snk.access: native writers over ODBC drivers.
Result<Compiled> odbc_sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  auto main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  TRY_ASSIGN(Json settings, odbc_sink_settings(component_id, props, *main));
  std::string_view kind = component_id == "snk.teradata" ? kTeradataSinkKind
                          : component_id == "snk.db2"    ? kDb2SinkKind
                                                         : kAccessSinkKind;
  std::optional<std::string> mode = json_get_string(settings, component_id == "snk.teradata" ? "write_mode" : "mode");
  Compiled out = settings_only_stage(common, kind, std::move(settings));
  out.stage.input_relation = *main;
  out.stage.main_input = *main;
  out.stage.sink.emplace().mode = mode;
  return out;
}

// src.yaml, src.toml, src.pdf and src.html: native sources that land the node's table
// themselves; the document readers take their optional upstream relation in their settings.
Result<Compiled> document_source_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  Json settings;
  std::string_view kind;
  if (component_id == "src.pdf") {
    TRY_ASSIGN(settings, pdf_source_settings(component_id, node.id, props, main_input_relation(inputs),
                                             declared_schema(node)));
    kind = "run_pdf_source";
  } else if (component_id == "src.html") {
    TRY_ASSIGN(settings, html_source_settings(component_id, node.id, props, main_input_relation(inputs),
                                              declared_schema(node)));
    kind = "run_html_source";
  } else {
    TRY_ASSIGN(settings, toml_yaml_source_settings(component_id, node.id, props));
    kind = "run_toml_yaml_source";
  }
  return settings_only_stage(common, kind, std::move(settings));
}

// snk.yaml and snk.toml: sinks whose file the engine writes itself from the upstream rows.
Result<Compiled> toml_yaml_sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  auto main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  TRY_ASSIGN(Json settings, toml_yaml_sink_settings(component_id, *main, props));
  Compiled out = settings_only_stage(common, "run_toml_yaml_sink", std::move(settings));
  out.stage.input_relation = *main;
  out.stage.main_input = *main;
  out.stage.sink.emplace().path = prop_non_empty_text(props, "path");
  return out;
}

// ext.*: an external component; its main input is optional.
Result<Compiled> plugin_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  std::optional<std::string> upstream = main_input_relation(inputs);
  Compiled out = settings_only_stage(
      common, kPluginComponentKind, plugin_step_settings(component_id, node.id, upstream, props));
  out.stage.input_relation = upstream;
  return out;
}

Result<Compiled> sink_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  return compile_sink_path(node, component_id, props, inputs, upstream_columns, setup, common);
}

Result<Compiled> control_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage control = common;
  TRY_ASSIGN(bool compiled_here,
             compile_control_step(node, component_id, inputs, consumer_counts, control));
  if (!compiled_here) return std::unexpected(not_in_build(component_id));
  return with_native_step(std::move(control));
}

// xf.archive.extract and snk.model: native stages of the file connectors.
Result<Compiled> archive_model_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  if (component_id == "snk.model") {
    TRY(compile_model_sink(node, component_id, props, inputs, stage));
  } else {
    TRY(compile_archive_extract(node, component_id, props, inputs, stage));
  }
  return native_step_without_sql(std::move(stage));
}

// LanceDB, Vortex and Pixeltable: native stages that hand rows to a program outside the engine.
Result<Compiled> lance_pixeltable_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_lance_pixeltable(node, component_id, props, inputs, stage));
  return native_step_without_sql(std::move(stage));
}

Result<Compiled> stateful_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_stateful_step(node, component_id, inputs, stage));
  return with_native_step(std::move(stage));
}

Result<Compiled> postgres_cdc_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_postgres_cdc(node, component_id, props, stage));
  return with_native_step(std::move(stage));
}

// xf.artifact.copy: a native stage that copies the artifacts its upstream rows name.
Result<Compiled> artifact_copy_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_artifact_copy(node, component_id, props, inputs, stage));
  return native_step_without_sql(std::move(stage));
}

Result<Compiled> python_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_python_step(component_id, node.id, props, main_input_relation(inputs), stage));
  return native_step_without_sql(std::move(stage));
}

Result<Compiled> dbt_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_dbt_step(component_id, node.id, props, main_input_relations(inputs), stage));
  return native_step_without_sql(std::move(stage));
}

// xf.ai.llm, xf.ai.classify and xf.ai.embed: native stages that call a model per row or batch.
Result<Compiled> ai_request_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  TRY_ASSIGN(NativeStage native, compile_ai_step(node, component_id, props, inputs));
  Compiled out{common, std::move(native)};
  out.stage.sql.clear();
  return out;
}

// The AI steps that need no endpoint, and jq: native stages whose settings come from the node.
Result<Compiled> engine_row_step_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  if (component_id == "xf.jq") {
    TRY(compile_jq_step(node, component_id, props, inputs, stage));
  } else {
    TRY(compile_ai_local_step(node, component_id, props, inputs, stage));
  }
  return with_native_step(std::move(stage));
}

// code.javascript and code.wasm: native stages whose settings carry the program.
Result<Compiled> code_step_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  PlanStage stage = common;
  TRY(compile_code_step(node, component_id, props, inputs, stage));
  return with_native_step(std::move(stage));
}

Result<Compiled> sql_path(const StagePathArgs& args) {
  const auto& [node, component_id, props, inputs, consumer_counts, reject_feeders,
               upstream_columns, setup, common] = args;
  return compile_sql_path(node, component_id, props, inputs, consumer_counts, reject_feeders,
                          setup, common);
}

// Sinks (and one bulk source) that run natively; their compilers are not part of this build.
// Matched before the "snk." prefix, so that none of them falls through to the SQL writers.
constexpr StagePathEntry kOwnSinkBranches[] = {
    {"snk.graphql", service_connector_path},
    {"snk.websocket", messaging_sink_path},
    {"snk.dhis2", service_connector_path},
    {"snk.webhook", service_connector_path},
    {"snk.rest", service_connector_path},
    {"snk.execsource", execsource_path},
    {"snk.pinecone", service_connector_path},
    {"snk.qdrant", service_connector_path},
    {"snk.weaviate", service_connector_path},
    {"snk.milvus", service_connector_path},
    {"snk.databricks", database_driver_path},
    {"snk.oracle", database_driver_path},
    {"snk.redis", service_connector_path},
    {"snk.cassandra", database_driver_path},
    {"snk.scylla", database_driver_path},
    {"snk.sqlserver", database_driver_path},
    {"snk.synapse", database_driver_path},
    {"snk.clickhouse", database_service_sink_path},
    {"snk.mongodb", service_connector_path},
    {"snk.huggingface", service_connector_path},
    {"snk.lancedb", lance_pixeltable_path},
    {"snk.pixeltable", lance_pixeltable_path},
    {"snk.vortex", lance_pixeltable_path},
    {"snk.delta", database_driver_path},
    {"snk.snowflake", database_driver_path},
    {"snk.salesforce", service_connector_path},
    {"snk.salesforce.bulk", service_connector_path},
    {"src.salesforce.bulk", service_connector_path},
    {"snk.manticore", service_connector_path},
    {"snk.elastic", service_connector_path},
    {"snk.opensearch", service_connector_path},
    {"snk.email", messaging_sink_path},
    {"snk.rabbit", messaging_sink_path},
    {"snk.xml", xml_sink_path},
    {"snk.ftp", ftp_sink_path},
    {"snk.avro", avro_qvd_sink_path},
    {"snk.qvd", avro_qvd_sink_path},
    {"snk.gizmosql", database_driver_path},
    {"snk.nats", messaging_sink_path},
    {"snk.pubsub", messaging_sink_path},
    {"snk.kafka", messaging_sink_path},
    {"snk.redpanda", messaging_sink_path},
    {"snk.yaml", toml_yaml_sink_path},
    {"snk.toml", toml_yaml_sink_path},
    {"snk.adbc", database_driver_path},
    {"snk.teradata", odbc_sink_path},
    {"snk.model", archive_model_path},
    {"snk.neo4j", database_service_sink_path},
    {"snk.turso", database_service_sink_path},
    {"snk.db2", odbc_sink_path},
    {"snk.access", odbc_sink_path},
    {"snk.sharepoint", service_connector_path},
};

// Steps the run loop executes itself. The conditional split sits late in the dispatch order
// but compiles like the other control steps: its case outputs are SQL, it has no relation of
// its own.
constexpr StagePathEntry kControlSteps[] = {
    {"ctl.iterate", control_path},
    {"ctl.foreach", control_path},
    {"src.runevents", control_path},
    {"ctl.file", control_path},
    {"ctl.anchor", control_path},
    {"ctl.setvar", control_path},
    {"ctl.try", control_path},
    {"ctl.runpipeline", control_path},
    {"ctl.trigger", control_path},
    {"ctl.runjob", control_path},
    {"ctl.parallelize", control_path},
    {"ctl.log", control_path},
    {"ctl.warn", control_path},
    {"ctl.die", control_path},
    {"src.ducklake.changes", stateful_path},
    {"xf.ducklake.cdc", stateful_path},
    {"src.postgres.cdc", postgres_cdc_path},
    {"xf.incremental", stateful_path},
    {"ctl.wait", control_path},
    {"ctl.throttle", control_path},
    {"ctl.checkpoint", control_path},
    {"ctl.deadletter", control_path},
    {"ctl.switch", control_path},
};

// Sources and steps that run natively; their compilers are not part of this build.
constexpr StagePathEntry kNativeSteps[] = {
    {"src.manticore", service_connector_path},
    {"src.elastic", service_connector_path},
    {"src.opensearch", service_connector_path},
    {"src.oracle", database_driver_path},
    {"src.adbc", database_driver_path},
    {"src.teradata", odbc_source_path},
    {"src.nats", messaging_source_path},
    {"src.pubsub", messaging_source_path},
    {"src.kafka", messaging_source_path},
    {"src.redpanda", messaging_source_path},
    {"src.rabbit", messaging_source_path},
    {"src.git", git_source_path},
    {"code.shell", shell_step_path},
    {"xf.dbt", dbt_path},
    {"src.kinesis", messaging_source_path},
    {"src.dynamodb", service_connector_path},
    {"src.webhook", messaging_source_path},
    {"src.websocket", messaging_source_path},
    {"src.email", messaging_source_path},
    {"src.clipboard", messaging_source_path},
    {"src.ftp", ftp_source_path},
    {"src.pdf", document_source_path},
    {"src.html", document_source_path},
    {"src.xml", xml_source_path},
    {"src.avro", avro_qvd_source_path},
    {"src.qvd", avro_qvd_source_path},
    {"src.gizmosql", database_driver_path},
    {"src.yaml", document_source_path},
    {"src.toml", document_source_path},
    {"src.qdrant", service_connector_path},
    {"src.weaviate", service_connector_path},
    {"src.milvus", service_connector_path},
    {"src.redis", service_connector_path},
    {"src.cassandra", database_driver_path},
    {"src.scylla", database_driver_path},
    {"src.sqlserver", database_driver_path},
    {"src.synapse", database_driver_path},
    {"src.ducklake.maintain", stateful_path},
    {"qa.baseline", stateful_path},
    {"xf.archive.extract", archive_model_path},
    {"xf.artifact.copy", artifact_copy_path},
    {"xf.tumble", stateful_path},
    {"src.changed", changed_source_path},
    {"src.spool", stateful_path},
    {"src.neo4j", database_service_source_path},
    {"src.turso", database_service_source_path},
    {"src.sharepoint", service_connector_path},
    {"src.access", odbc_source_path},
    {"src.db2", odbc_source_path},
    {"src.clickhouse", database_service_source_path},
    {"src.mongodb", service_connector_path},
    {"src.lancedb", lance_pixeltable_path},
    {"src.pixeltable", lance_pixeltable_path},
    {"src.vortex", lance_pixeltable_path},
};

// Warehouse sources, code runtimes and AI steps that run natively, likewise not in this build.
constexpr StagePathEntry kLateNativeSteps[] = {
    {"src.snowflake", database_driver_path},
    {"src.databricks", database_driver_path},
    {"xf.ai.text_search", engine_row_step_path},
    {"code.javascript", code_step_path},
    {"xf.jq", engine_row_step_path},
    {"code.python", python_path},
    {"code.wasm", code_step_path},
    {"xf.ai.pii", engine_row_step_path},
    {"xf.ai.chunk", engine_row_step_path},
    {"xf.ai.dedupe", engine_row_step_path},
    {"xf.ai.classify", ai_request_path},
    {"xf.ai.llm", ai_request_path},
    {"xf.ai.embed", ai_request_path},
};

// Matched after every exact id. The sinks follow the own sink branches and precede every other
// family; no id of those families starts with a prefix (checked below), so trying all exact
// ids first keeps that first-match order.
constexpr StagePathPrefix kStagePathPrefixes[] = {
    {"snk.", sink_path},
    {"ext.", plugin_path},
};

constexpr bool later_families_avoid_prefixes() {
  for (std::span<const StagePathEntry> family :
       {std::span<const StagePathEntry>(kControlSteps), std::span<const StagePathEntry>(kNativeSteps),
        std::span<const StagePathEntry>(kLateNativeSteps)})
    for (const StagePathEntry& entry : family)
      for (const StagePathPrefix& prefix : kStagePathPrefixes)
        if (entry.id.starts_with(prefix.prefix)) return false;
  return true;
}
static_assert(later_families_avoid_prefixes(), "an exact id behind the prefixes would change its path");

// The path that compiles `id`: its exact row, else its prefix, else the HTTP API sources (the
// service connectors), else the SQL builders.
StagePathFn stage_path_of(std::string_view id) {
  for (std::span<const StagePathEntry> family :
       {std::span<const StagePathEntry>(kOwnSinkBranches), std::span<const StagePathEntry>(kControlSteps),
        std::span<const StagePathEntry>(kNativeSteps), std::span<const StagePathEntry>(kLateNativeSteps)})
    for (const StagePathEntry& entry : family)
      if (entry.id == id) return entry.compile;
  for (const StagePathPrefix& entry : kStagePathPrefixes)
    if (id.starts_with(entry.prefix)) return entry.compile;
  if (is_graphql_source(id) || is_rest_api_source(id)) return service_connector_path;
  return sql_path;
}

// The refusal of an id that neither the catalog nor any compiler knows, with the nearest
// catalog id when one is close: a misspelt id ("src.cvs") would otherwise be told that it is a
// preview component.
std::optional<std::string> unknown_component_refusal(std::string_view component_id, const Json& props) {
  if (stage_path_of(component_id) != sql_path || has_node_sql_builder(component_id)) return std::nullopt;
  // A node's own SQL runs whatever its component id says.
  if (auto own = json_get_string(props, "sqlOverride"); own && !trim_view(*own).empty()) return std::nullopt;
  if (catalog_component_text(component_id)) return std::nullopt;
  std::optional<std::string_view> nearest;
  std::size_t nearest_distance = 0;
  const std::size_t limit = std::max<std::size_t>(2, component_id.size() / 3);
  for (const CatalogComponentText& component : catalog_components()) {
    std::size_t d = edit_distance(component_id, component.id);
    if (d <= limit && (!nearest || d < nearest_distance)) {
      nearest = component.id;
      nearest_distance = d;
    }
  }
  if (nearest)
    return fmt::format("unknown component '{}'. Did you mean '{}'?", component_id, *nearest);
  return fmt::format("unknown component '{}': no component of the catalog has this id", component_id);
}

std::string node_source_alias(std::string_view node_id) {
  std::string alias = "sorbel_src_";
  if (node_id.empty()) return alias + "src";
  for (char c : node_id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    alias.push_back(keep ? c : '_');
  }
  return alias;
}

}  // namespace

bool compiles_in_this_build(std::string_view component_id) {
  const StagePathFn path = stage_path_of(component_id);
  if (path == not_in_build_path) return false;
  if (path == service_connector_path) return service_connector_compiles(component_id);
  if (path == database_driver_path) return database_driver_compiles(component_id);
  if (path == sql_path) return has_node_sql_builder(component_id);
  if (path == sink_path) return sink_sql_writes(component_id);
  if (path == control_path) return is_compiled_control_step(component_id);
  return true;
}

Result<PlanStage> compile_node_stage(const PipelineNode& node, std::string_view component_id,
                                     const NodeInputs& inputs, const Counts& consumer_counts,
                                     const std::set<std::string>& reject_feeders,
                                     const std::vector<std::string>& upstream_columns) {
  const Json props = node_props(node);
  if (auto unknown = unknown_component_refusal(component_id, props))
    return config_error(compile_error_text(node, component_id, *unknown));

  PlanStage common;
  if (auto n = value_as_u64(find_prop(props, "retryAttempts")))
    common.limits.retry_attempts = *n == 0 ? 1 : saturate_u32(*n);
  common.limits.continue_on_failure = loose_true(find_prop(props, "continueOnFailure"));
  common.limits.retry_backoff_ms = value_as_u64(find_prop(props, "retryBackoffMs")).value_or(0);
  if (auto n = value_as_u64(find_prop(props, "memoryLimitMb")); n && *n != 0)
    common.limits.memory_limit_mb = saturate_u32(*n);
  const std::string setup = build_setup_sql(component_id, props);
  std::optional<std::string> attached_alias;
  if (setup.find("AS sorbel_src") != std::string::npos) attached_alias = "sorbel_src";
  else if (setup.find("AS sorbel_dst") != std::string::npos) attached_alias = "sorbel_dst";

  TRY_ASSIGN(Compiled compiled,
             stage_path_of(component_id)(StagePathArgs{node, component_id, props, inputs, consumer_counts,
                                                       reject_feeders, upstream_columns, setup, common}));

  PlanStage stage = std::move(compiled.stage);
  stage.native = std::move(compiled.native);

  if (attached_alias) {
    std::string alias = *attached_alias;
    std::string working_setup = setup;
    bool sql_like = !stage.native || stage.native->kind == "snapshot_attached_source";
    if (alias == "sorbel_src" && sql_like) {
      alias = node_source_alias(node.id);
      stage.sql = rewrite_source_alias(stage.sql, alias);
      working_setup = rewrite_source_alias(setup, alias);
    }
    // Leaving the database attached would keep its file locked for the rest of the run.
    if (stage.sql.starts_with(working_setup)) {
      std::string trimmed(trim_end_view(stage.sql));
      stage.sql = fmt::format("{}{}DETACH {};", trimmed, trimmed.ends_with(';') ? " " : "; ", alias);
    }
  }

  TRY(validate_ai_budget(component_id, props));

  // Native readers and code steps are slow enough to be worth caching; the key leaves out
  // credentials so that it can be stored beside the workspace without them.
  if (const Json* cache = find_prop(props, "cacheOutput");
      cache && cache->is_boolean() && cache->get<bool>() &&
      one_of(component_id, {"src.pdf", "src.xml", "src.html", "code.python", "code.javascript", "code.wasm"})) {
    Json kept = props;
    if (kept.is_object()) {
      Json filtered = Json::object();
      for (const auto& [k, v] : kept.items())
        if (k != "cacheOutput" && name_lacks_secret_word(k)) filtered[k] = v;
      kept = std::move(filtered);
    }
    Json key = Json::object();
    key["component"] = std::string(component_id);
    key["props"] = std::move(kept);
    key["schema"] = node.data.schema ? serialize_column(*node.data.schema) : Json(nullptr);
    // A module named by path is read now: its bytes, not the path, decide the output.
    if (component_id == "code.wasm" && stage.native)
      key["module"] = sha256_hex(json_get_string(stage.native->settings.get(), "module_b64").value_or(""));
    stage.cache_input = main_input_relation(inputs);
    stage.cache_key = sha256_hex(key.dump());
    stage.cache_output = true;
  }

  if (component_id == "snk.ducklake")
    if (auto g = json_get_string(props, "publishGroup"); g && !trim_view(*g).empty())
      stage.publish_group = g;
  if (!stage.no_relation && node.data.alias && !node.data.alias->empty() &&
      !iequals_ascii(*node.data.alias, node.id))
    stage.sql_alias = node.data.alias;
  stage.node_id = node.id;
  stage.component_id = std::string(component_id);
  stage.label = node.data.label;
  return stage;
}

}  // namespace sorbel
