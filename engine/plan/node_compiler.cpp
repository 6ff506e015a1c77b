#include "engine/plan/node_compiler.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/column_builders.h"
#include "engine/builders/join_builders.h"
#include "engine/builders/node_sql.h"
#include "engine/builders/quality_builders.h"
#include "engine/context/s3_signing.h"
#include "engine/doc/doc_writer.h"
#include "engine/base/sql_text.h"
#include "engine/plan/asset_identity.h"
#include "engine/plan/compile_ai_budget.h"
#include "engine/plan/control_compilers.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/http_options.h"
#include "engine/readers/props.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/setup_sql.h"
#include "engine/readers/sink_sql.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

using readers_detail::non_empty_text;

using Counts = std::map<std::string, std::uint64_t>;

bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  for (std::string_view s : ids)
    if (id == s) return true;
  return false;
}

const Json* find_prop(const Json& props, std::string_view key) {
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  return it == props.end() ? nullptr : &*it;
}

std::optional<std::string> main_input_relation(const NodeInputs& inputs) {
  auto it = inputs.find("main");
  if (it == inputs.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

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

std::string compile_error_text(const PipelineNode& node, std::string_view component_id,
                               std::string_view message) {
  return fmt::format("{} ({} / {}): {}", node.data.label, component_id, node.id, message);
}

EngineError not_in_build(std::string_view component_id) {
  return EngineError::unsupported(fmt::format("{} is not available in this build yet", component_id));
}

// Branches that run the node natively or as a control step. Their compilers live elsewhere
// and are not part of this build; the lists keep the dispatch order, so an id claimed by one
// of them never falls through to the SQL path by mistake.
bool has_own_sink_branch(std::string_view id) {
  return one_of(id, {"snk.graphql", "snk.websocket", "snk.dhis2", "snk.webhook", "snk.rest",
                     "snk.execsource", "snk.pinecone", "snk.qdrant", "snk.weaviate", "snk.milvus",
                     "snk.databricks", "snk.oracle", "snk.redis", "snk.cassandra", "snk.scylla",
                     "snk.sqlserver", "snk.synapse", "snk.clickhouse", "snk.mongodb",
                     "snk.huggingface", "snk.lancedb", "snk.pixeltable", "snk.vortex", "snk.delta",
                     "snk.snowflake", "snk.salesforce", "snk.salesforce.bulk",
                     "src.salesforce.bulk", "snk.manticore", "snk.elastic", "snk.opensearch",
                     "snk.email", "snk.rabbit", "snk.xml", "snk.ftp", "snk.avro", "snk.qvd",
                     "snk.gizmosql", "snk.nats", "snk.pubsub", "snk.kafka", "snk.redpanda",
                     "snk.yaml", "snk.toml", "snk.adbc", "snk.teradata", "snk.model", "snk.neo4j",
                     "snk.turso", "snk.db2", "snk.access", "snk.sharepoint"});
}

bool is_control_step(std::string_view id) {
  return one_of(id, {"ctl.iterate", "ctl.foreach", "src.runevents", "ctl.file", "ctl.anchor",
                     "ctl.setvar", "ctl.try", "ctl.runpipeline", "ctl.trigger", "ctl.runjob",
                     "ctl.parallelize", "ctl.log", "ctl.warn", "ctl.die", "src.ducklake.changes",
                     "xf.ducklake.cdc", "src.postgres.cdc", "xf.incremental", "ctl.wait",
                     "ctl.throttle", "ctl.checkpoint", "ctl.deadletter"});
}

bool is_native_source(std::string_view id) {
  return one_of(
      id, {"src.manticore", "src.elastic", "src.opensearch", "src.oracle", "src.adbc",
           "src.teradata", "src.nats", "src.pubsub", "src.kafka", "src.redpanda", "src.rabbit",
           "src.git", "code.shell", "xf.dbt", "src.kinesis", "src.dynamodb", "src.webhook",
           "src.websocket", "src.email", "src.clipboard", "src.ftp", "src.pdf", "src.html",
           "src.xml", "src.avro", "src.qvd", "src.gizmosql", "src.yaml", "src.toml", "src.qdrant",
           "src.weaviate", "src.milvus", "src.redis", "src.cassandra", "src.scylla",
           "src.sqlserver", "src.synapse", "src.ducklake.maintain", "qa.baseline",
           "xf.archive.extract", "xf.artifact.copy", "xf.tumble", "src.changed", "src.spool",
           "src.neo4j", "src.turso", "src.sharepoint", "src.access", "src.db2", "src.clickhouse",
           "src.mongodb", "src.lancedb", "src.pixeltable", "src.vortex"});
}

bool is_late_native_step(std::string_view id) {
  return one_of(id, {"src.snowflake", "src.databricks", "ctl.switch", "xf.ai.text_search",
                     "code.javascript", "xf.jq"}) ||
         id.starts_with("ext.") ||
         one_of(id, {"code.python", "code.wasm", "xf.ai.pii", "xf.ai.chunk", "xf.ai.dedupe",
                     "xf.ai.classify", "xf.ai.llm", "xf.ai.embed"});
}

bool is_attached_source(std::string_view id) {
  return one_of(id, {"src.postgres", "src.cockroach", "src.pgvector", "src.redshift", "src.mysql",
                     "src.mariadb", "src.motherduck", "src.bigquery", "src.quack", "src.ducklake",
                     "src.iceberg", "src.delta"});
}

bool views_forced() {
  const char* v = std::getenv("SORBEL_FORCE_VIEWS");
  if (!v) return false;
  std::string_view t = trim_view(v);
  return t == "1" || iequals_ascii(t, "true");
}

// The predicate text of an xf.filter node as its reject output reads it: a JSON string as
// written; an object's non-blank "sql", else its "rawSql" in raw mode.
std::optional<std::string> filter_predicate(const Json* p) {
  if (!p) return std::nullopt;
  if (p->is_string()) return p->get<std::string>();
  if (!p->is_object()) return std::nullopt;
  if (auto sql = json_get_string(*p, "sql"); sql && !trim_view(*sql).empty()) return sql;
  if (json_get_string(*p, "mode") == "raw") return json_get_string(*p, "rawSql");
  return std::nullopt;
}

bool is_python_filter(const Json* p) {
  if (!p || !p->is_object() || json_get_string(*p, "mode") != "python") return false;
  const Json* expr = find_prop(*p, "expr");
  if (!expr) expr = find_prop(*p, "rawSql");
  return expr && expr->is_string() && !trim_view(expr->get_ref<const std::string&>()).empty();
}

// What the SQL path hands to the common finish besides the stage fields.
struct Compiled {
  PlanStage stage;
  std::optional<NativeStage> native;
};

const std::vector<Column>& declared_schema(const PipelineNode& node) {
  static const std::vector<Column> kNone;
  return node.data.schema ? *node.data.schema : kNone;
}

Result<std::optional<std::string>> reject_sql_for(const PipelineNode& node,
                                                  std::string_view component_id, const Json& props,
                                                  const NodeInputs& inputs) {
  const std::vector<Column>& schema = declared_schema(node);
  auto wrap = [&](std::string_view code, const std::string& sql) {
    return fmt::format(
        "SELECT *, '{}' AS __node_id, '{}' AS __error_code, CURRENT_TIMESTAMP AS __rejected_at "
        "FROM ({})",
        escape_sql_literal(node.id), code, sql);
  };
  if (component_id == "src.csv" || component_id == "src.tsv") {
    auto sql = build_csv_reject_sql(props, schema, component_id == "src.tsv");
    if (!sql) return std::optional<std::string>();
    return std::optional<std::string>(wrap("parse_error", *sql));
  }
  if (component_id == "xf.filter") {
    auto main = main_input_relation(inputs);
    if (!main) return config_error(compile_error_text(node, component_id, "filter: missing main input"));
    const Json* p = find_prop(props, "predicate");
    // The main output drops the rows a translated Python expression rejects; reading the
    // reject output without that translation would lose them, so it is refused instead.
    if (is_python_filter(p))
      return std::unexpected(EngineError::unsupported(compile_error_text(
          node, component_id,
          "the reject output of a Python-expression filter is not available in this build yet")));
    std::optional<std::string> pred = filter_predicate(p);
    // The main output falls back to "filterSql"; the reject output must use the same predicate,
    // or the rows it drops would be in neither relation.
    if (!pred || trim_view(*pred).empty()) pred = json_get_string(props, "filterSql");
    std::string_view t = pred ? trim_view(*pred) : std::string_view();
    return std::optional<std::string>(fmt::format("SELECT * FROM {} WHERE NOT COALESCE(({}), FALSE)",
                                                  quote_ident(*main), t.empty() ? "TRUE" : t));
  }
  auto fail = [&](const std::string& text) -> Result<std::optional<std::string>> {
    return config_error(compile_error_text(node, component_id, text));
  };
  if (component_id == "xf.join.spatial") {
    auto main = main_input_relation(inputs);
    if (!main) return fail("spatial join reject: missing main input");
    auto lookup = lookup_input_relation(inputs);
    if (!lookup) return fail("spatial join reject: missing lookup input");
    auto left = non_empty_text(props, "leftGeomColumn");
    if (!left) return fail("spatial join reject: leftGeomColumn required");
    auto right = non_empty_text(props, "rightGeomColumn");
    if (!right) return fail("spatial join reject: rightGeomColumn required");
    return std::optional<std::string>(fmt::format(
        "SELECT * FROM {} m WHERE NOT EXISTS (SELECT 1 FROM {} r WHERE {}(m.{}, r.{}))", quote_ident(*main),
        quote_ident(*lookup), spatial_predicate(props), quote_ident(*left), quote_ident(*right)));
  }
  if (one_of(component_id, {"xf.join", "xf.join.inner", "xf.lookup", "xf.lookup.outer", "xf.semi",
                            "xf.semi.join"})) {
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
  struct Check { std::string_view id, code; };
  static constexpr Check kChecks[] = {{"qa.notnull", "not_null"},     {"qa.schemavalidate", "missing_value"},
                                      {"qa.range", "out_of_range"},   {"qa.regex", "pattern_mismatch"},
                                      {"qa.unique", "duplicate_key"}, {"qa.refintegrity", "orphan_key"},
                                      {"qa.outlier", "outlier"}};
  for (const Check& check : kChecks) {
    if (component_id != check.id) continue;
    std::expected<std::string, std::string> sql =
        component_id == "qa.refintegrity" ? build_refintegrity_sql(inputs, props, true)
        : component_id == "qa.outlier"    ? build_outlier_sql(inputs, props, true)
                                          : build_validator_sql(inputs, props, component_id, true);
    if (!sql) return fail(sql.error());
    return std::optional<std::string>(wrap(check.code, *sql));
  }
  return std::optional<std::string>();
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
    if (const Json* pure = find_prop(props, "pureSql"); pure && pure->is_boolean() && pure->get<bool>()) {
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
  auto body = build_node_sql(component_id, props, inputs, schema, reject_readers > 0);
  if (!body) return config_error(compile_error_text(node, component_id, body.error()));
  const std::uint64_t readers = count_of(counts, node.id);

  std::optional<std::string> reject_sql;
  if (reject_readers > 0) {
    TRY_ASSIGN(reject_sql, reject_sql_for(node, component_id, props, inputs));
  }

  const std::string materialize = json_get_string(props, "materialize").value_or("auto");
  const bool pivot_like = one_of(component_id, {"xf.transpose", "xf.pivot", "xf.zip"});
  const bool has_setup = !setup.empty();
  const bool view_wanted = views_forced() || materialize == "view";
  const bool table_word = one_of(materialize, {"table", "memory", "disk", "duckdb", "duckdbfile"});
  const bool table_wanted =
      table_word || (!view_wanted && (stage.memory_limit_mb.has_value() ||
                                      stage.continue_on_failure || stage.retry_attempts >= 2));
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
  auto table = non_empty_text(props, "tableName");
  if (!table) return config_error(fmt::format("{}: table name is required", component_id));
  auto schema = non_empty_text(props, "schemaName");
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
  stage.sink_path = non_empty_text(props, "path");
  stage.sink_mode = non_empty_text(props, "mode");
  stage.sink_target = sink_target_path(component_id, props);
  stage.sink_compression = non_empty_text(props, "compression");
  stage.direct_write = loose_true(find_prop(props, "directWrite"));
  stage.is_sink = true;

  if (stage.sink_mode == "upsert" &&
      one_of(component_id, {"snk.postgres", "snk.cockroach", "snk.mysql", "snk.mariadb"})) {
    TRY_ASSIGN(Json spec, upsert_sink_spec(component_id, props, *main, setup));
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
  return out;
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

Result<PlanStage> compile_node_stage(const PipelineNode& node, std::string_view component_id,
                                     const NodeInputs& inputs, const Counts& consumer_counts,
                                     const std::set<std::string>& reject_feeders,
                                     const std::vector<std::string>& upstream_columns) {
  const Json props = node.data.properties ? node.data.properties->get() : Json(nullptr);

  PlanStage common;
  if (auto n = value_as_u64(find_prop(props, "retryAttempts")))
    common.retry_attempts = *n == 0 ? 1 : saturate_u32(*n);
  common.continue_on_failure = loose_true(find_prop(props, "continueOnFailure"));
  common.retry_backoff_ms = value_as_u64(find_prop(props, "retryBackoffMs")).value_or(0);
  if (auto n = value_as_u64(find_prop(props, "memoryLimitMb")); n && *n != 0)
    common.memory_limit_mb = saturate_u32(*n);
  const std::string setup = build_setup_sql(component_id, props);
  std::optional<std::string> attached_alias;
  if (setup.find("AS sorbel_src") != std::string::npos) attached_alias = "sorbel_src";
  else if (setup.find("AS sorbel_dst") != std::string::npos) attached_alias = "sorbel_dst";

  Compiled compiled;
  if (has_own_sink_branch(component_id)) return std::unexpected(not_in_build(component_id));
  if (component_id.starts_with("snk.")) {
    TRY_ASSIGN(compiled, compile_sink_path(node, component_id, props, inputs, upstream_columns,
                                           setup, common));
  } else if (is_control_step(component_id) || component_id == "ctl.switch") {
    // The conditional split sits late in the dispatch order but compiles like the other
    // control steps: its case outputs are SQL, it has no relation of its own.
    PlanStage control = common;
    TRY_ASSIGN(bool compiled_here,
               compile_control_step(node, component_id, inputs, consumer_counts, control));
    if (!compiled_here) return std::unexpected(not_in_build(component_id));
    compiled.native = std::move(control.native);
    control.native.reset();
    compiled.stage = std::move(control);
  } else if (is_native_source(component_id) || is_graphql_source(component_id) ||
             is_rest_api_source(component_id) || is_late_native_step(component_id)) {
    return std::unexpected(not_in_build(component_id));
  } else {
    TRY_ASSIGN(compiled, compile_sql_path(node, component_id, props, inputs, consumer_counts,
                                          reject_feeders, setup, common));
  }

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
