/*
 * Turns the Avro and QVD nodes into native stages that carry settings and no SQL. The source
 * function builds a whole stage from the node's path, while the sink function fills the stage its
 * caller passes in and ties it to the relation on the main input. Both check the path before
 * declaring it as a local file, so a node refused for its path declares none.
 */
#include "engine/plan/compilers/files/avro_qvd_compiler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/native_reach.h"

namespace sorbel {

Result<PlanStage> compile_avro_qvd_source_stage(const NodeCompileArgs& args) {
  std::optional<std::string> path = prop_non_empty_text(args.props, "path");
  if (!path) return config_error(fmt::format("{}: path required", args.component_id));
  declare_local_path(*path, ReachAccess::Read, ReachShape::File, "path");
  Json settings{{"node_id", args.node.id}, {"path", *path}};
  // Any id other than "src.qvd" gets the Avro kind; there is no error for an unknown one.
  return native_stage(args.common, args.component_id == "src.qvd" ? "read_qvd" : "run_avro_source",
                      std::move(settings));
}

Result<void> compile_avro_qvd_sink(const PipelineNode& node, std::string_view component_id,
                                   const Json& props, const NodeInputs& inputs, PlanStage& stage) {
  // The file is written from the rows by a writer that keeps their values (every digit, the
  // types the format has), or refuses a column it cannot hold.
  declare_value_guard(ValueGuard::CreatedFromRows);
  std::optional<std::string> main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  std::optional<std::string> path = prop_non_empty_text(props, "path");
  if (!path) return config_error(fmt::format("{}: path required", component_id));
  declare_local_path(*path, ReachAccess::Write, ReachShape::File, "path");
  Json settings{{"relation", *main}, {"path", *path}};
  std::string kind = "write_qvd";
  // Any other id stays a QVD write, whose settings hold just the relation and path.
  if (component_id == "snk.avro") {
    kind = "run_avro_sink";
    settings["schema_json"] = json_get_string(props, "schemaJson").value_or("");
    settings["record_name"] = prop_non_empty_text(props, "recordName").value_or("Row");
  }
  stage.sql.clear();
  stage.native = NativeStage{std::move(kind), JsonValue(std::move(settings))};
  // The settings, the input relation and the main input must all name the same relation.
  stage.input_relation = *main;
  stage.main_input = *main;
  SinkWrite& sink = stage.sink.emplace();
  sink.path = *path;
  return {};
}

}  // namespace sorbel
