#include "engine/plan/layers/iceberg_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/doc/select_spellings.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/compilers/sink_compiler.h"
#include "engine/plan/compilers/sql_stage_compiler.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

bool iceberg_layered(const NodeCompileArgs& args) {
  return node_extension_route(args.component_id, args.props).route == ExtensionRoute::Layer;
}

bool iceberg_control_character(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// The table folder as the node names it: trimmed, without trailing separators (a lone "/"
// stays), "\" read as "/" as a path written on Windows means it.
std::string iceberg_table_path(const Json& props) {
  std::string path(trim_view(json_get_string(props, "path").value_or("")));
  path = replaced_all(path, "\\", "/");
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

Result<void> iceberg_check_local(const NodeCompileArgs& args, const std::string& path) {
  if (iceberg_control_character(path)) return node_refusal(args, "the path holds a control character");
  if (path.find("://") != std::string::npos)
    return node_refusal(args, fmt::format("{} is not a local folder; an Iceberg table in an object store is read here "
                                          "through a REST catalog (catalog rest), or needs DuckDB's iceberg and "
                                          "httpfs extensions, which cannot be loaded here",
                                          path));
  return {};
}

}  // namespace

std::string iceberg_layer_scan_call() {
  return fmt::format("iceberg_scan('{}')", escape_sql_literal(kIcebergLayerMarker));
}

Result<PlanStage> compile_iceberg_source(const NodeCompileArgs& args) {
  if (!iceberg_layered(args) || is_iceberg_rest_catalog(args.props)) return compile_sql_stage(args);
  const std::string path = iceberg_table_path(args.props);
  // No path: the SQL path's own refusal names what is missing.
  if (path.empty()) return compile_sql_stage(args);
  TRY(iceberg_check_local(args, path));
  Json props = args.props;
  props["path"] = std::string(kIcebergLayerMarker);
  NodeCompileArgs inner{args.node, args.component_id, props, args.inputs, args.upstream_columns,
                        args.common, args.consumer_counts, kNoSetupSql, args.reject_feeders};
  TRY_ASSIGN(PlanStage compiled, compile_sql_stage(inner));
  if (compiled.sql.find(iceberg_layer_scan_call()) == std::string::npos)
    return node_refusal(args, "the table read could not be compiled");
  Json settings{{"relation", args.node.id}, {"path", path}, {"sql", compiled.sql}};
  PlanStage stage = native_stage(compiled, kIcebergSourceKind, std::move(settings));
  stage.inline_candidate = false;
  stage.local_target.reset();
  return stage;
}

Result<PlanStage> compile_iceberg_sink(const NodeCompileArgs& args) {
  if (!iceberg_layered(args) || is_iceberg_rest_catalog(args.props)) return compile_sink_stage(args);
  TRY_ASSIGN(const std::string relation, required_main_input(args));
  const std::string path = iceberg_table_path(args.props);
  // No path: the sink path's own refusal, in its words.
  if (path.empty()) return compile_sink_stage(args);
  TRY(iceberg_check_local(args, path));
  // The write modes of a REST catalog's table, read the same way.
  const std::string written = json_get_string(args.props, "mode").value_or("");
  std::string mode;
  if (written.empty() || select_reads_as("snk.iceberg", "mode", written, "append")) mode = "append";
  else if (select_reads_as("snk.iceberg", "mode", written, "overwrite")) mode = "overwrite";
  else return config_error(fmt::format("Iceberg sink: mode '{}' is not one of append, overwrite", ascii_lower(written)));
  Json settings{{"relation", relation}, {"path", path}, {"mode", mode}};
  PlanStage stage = native_sink_stage(args.common, kIcebergSinkKind, std::move(settings), relation);
  stage.main_input = relation;
  return stage;
}

}  // namespace sorbel
