#include "engine/plan/compilers/sink_compiler.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/layers/layered_stage.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

// The settings of the run_upsert_sink stage: the server merges the rows into the attached
// table itself (ON CONFLICT on the Postgres wire, ON DUPLICATE KEY on the MySQL wire).
Result<Json> upsert_sink_spec(const PipelineNode& node, std::string_view component_id, const Json& props,
                              const std::string& relation, const std::string& setup) {
  std::vector<std::string> conflict = prop_text_list(props, "conflictColumns");
  if (conflict.empty())
    return config_error(
        compile_error_text(node, component_id, "upsert mode needs at least one column in Conflict columns"));
  auto table = prop_non_empty_text(props, "tableName");
  if (!table) return config_error(compile_error_text(node, component_id, "table name is required"));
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

}  // namespace

Result<PlanStage> compile_sink_stage(const NodeCompileArgs& args) {
  const std::string_view component_id = args.component_id;
  const Json& props = args.props;
  TRY_ASSIGN(const std::string main, required_main_input(args));
  PlanStage stage = args.common;
  stage.input_relation = main;
  stage.main_input = main;
  SinkWrite& sink = stage.sink.emplace();
  sink.path = prop_non_empty_text(props, "path");
  sink.mode = prop_non_empty_text(props, "mode");
  sink.target = sink_target_path(component_id, props);
  sink.compression = prop_non_empty_text(props, "compression");
  sink.direct_write = prop_loose_true(props, "directWrite");
  if (component_id == "snk.duckdb")
    if (auto db = prop_non_empty_text(props, "database");
        db && *db != ":memory:" && !db->starts_with("md:") && db->find("://") == std::string::npos)
      sink.database_file = *db;

  if (sink.mode == "upsert" &&
      one_of(component_id, {"snk.postgres", "snk.cockroach", "snk.mysql", "snk.mariadb"})) {
    TRY_ASSIGN(Json spec, upsert_sink_spec(args.node, component_id, props, main, args.setup));
    spec["node_id"] = args.node.id;
    // Rows that fail validateBeforeInsert go to the dead-letter file, and a NULL in a column
    // declared not nullable fails the write, as on the layer's sinks: the executor runs the split
    // first and merges the rows that pass.
    TRY_ASSIGN(std::string kept, layered_dead_letter_split(args, main, spec));
    spec["relation"] = kept;
    stage.native = NativeStage{"run_upsert_sink", JsonValue(std::move(spec))};
    return stage;
  }

  const std::vector<Column>& schema = declared_schema(args.node);
  std::vector<std::string> columns;
  if (!schema.empty())
    for (const Column& c : schema) columns.push_back(c.name);
  else
    columns = args.upstream_columns;
  // A column declared not nullable is checked by a file's write itself, through a view over its
  // input; before any other write, in a statement of its own.
  const std::optional<NotNullWrite> guard = declared_not_null_write(component_id, props, schema, main);
  TRY_ASSIGN(std::string write, build_sink_sql(component_id, props, guard ? guard->relation : main, columns, schema));
  stage.sql = guard ? args.setup + guard->setup + write + ";\n" + guard->detail
                    : args.setup + declared_not_null_statement_sql(props, schema, main) + write;
  stage.local_target = sink_local_target(component_id, props, schema);
  if (stage.local_target) stage.local_file_set = sink_local_file_set(component_id, props);
  return stage;
}

}  // namespace sorbel
