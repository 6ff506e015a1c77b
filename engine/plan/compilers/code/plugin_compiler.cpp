#include "engine/plan/compilers/code/plugin_compiler.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/base/reach/stage_reach.h"
#include "engine/context/engine_settings.h"
#include "engine/doc/catalog_fields.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

// A plug-in's program gets the node's properties whole and is the admin's code; the files its
// manifest's fields name as paths are declared as the built-in components' are, read for a
// file or pipeline, written for a save path. Without the manifest (the component is not
// installed) the stage fails before it starts anything.
void declare_plugin_paths(std::string_view component_id, const Json& props) {
  const std::string workspace = current_engine_settings().workspace_text().value_or(".");
  const std::optional<InstalledComponent> component = find_component_manifest(workspace, component_id);
  if (!component) return;
  for_each_manifest_field(component->manifest.properties.get(), [&](const Json& raw) {
    const std::optional<CatalogField> field = catalog_field_of(raw);
    if (!field) return;
    const std::optional<std::string> value = json_get_string(props, field->key);
    if (!value) return;
    switch (field->kind) {
      case FieldKind::FilePath:
      case FieldKind::PipelineRef: declare_path(*value, ReachAccess::Read, ReachShape::File, field->key); break;
      case FieldKind::SavePath: declare_path(*value, ReachAccess::Write, ReachShape::File, field->key); break;
      default: break;
    }
  });
}

}  // namespace

Json plugin_step_settings(std::string_view component_id, std::string_view node_id,
                          const std::optional<std::string>& upstream, const Json& props) {
  return Json{{"node_id", std::string(node_id)},
              {"component_id", std::string(component_id)},
              {"upstream", upstream ? Json(*upstream) : Json(nullptr)},
              {"properties", props}};
}

Result<PlanStage> compile_plugin_stage(const NodeCompileArgs& args) {
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  declare_plugin_paths(args.component_id, args.props);
  PlanStage stage = native_stage(args.common, kPluginComponentKind,
                                 plugin_step_settings(args.component_id, args.node.id, upstream, args.props));
  stage.input_relation = upstream;
  return stage;
}

}  // namespace sorbel
