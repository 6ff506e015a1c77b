/*
 * Builds the native stage of the changed-files source in two steps: one function checks the node's
 * properties and gathers them into a settings object, the other wraps that object in a stage or
 * passes the error on. The location is checked before it is declared, so a node without one
 * declares nothing.
 */
#include "engine/plan/compilers/files/changed_source_settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"
#include "engine/plan/compilers/remote_access_settings.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Result<Json> changed_source_settings(std::string_view component_id, std::string_view node_id,
                                     const Json& props) {
  // Keeps track of which property gave the location, so that the declaration further down names
  // that one. "url" is looked at only when "uri" is absent or not text.
  const char* uri_key = "uri";
  const Json* uri = find_prop(props, "uri");
  if (uri == nullptr || !uri->is_string()) {
    uri_key = "url";
    uri = find_prop(props, "url");
  }
  if (uri == nullptr || !uri->is_string() || uri->get<std::string>().empty())
    return config_error(fmt::format("{}: uri required", component_id));

  const RemoteAccessOptions access = remote_access_options(props);
  std::uint64_t max_entries = value_as_u64(find_prop(props, "maxEntries")).value_or(0);
  // An explicit 0 also becomes 1000, so it does not mean unlimited.
  if (max_entries == 0) max_entries = 1000;
  std::optional<std::string> suffix;
  if (const Json* s = find_prop(props, "suffix"); s && s->is_string() && !s->get<std::string>().empty())
    suffix = s->get<std::string>();

  // Probed or listed, never downloaded; a local path, which the stage refuses, is declared as
  // what the node names.
  declare_remote_location(uri->get<std::string>(), access, ReachAccess::Read,
                          prop_bool(props, "listing", false) ? ReachShape::Folder : ReachShape::File, uri_key);
  Json out{{"node", std::string(node_id)},
           {"uri", uri->get<std::string>()},
           {"suffix", text_or_null(suffix)}};
  // Merges key by key: a name already in the object would be overwritten here, while the three
  // keys set afterwards keep the values given below.
  out.update(remote_access_settings(access));
  out["maxEntries"] = max_entries;
  out["listing"] = prop_bool(props, "listing", false);
  out["trackState"] = prop_bool(props, "trackState", true);
  return out;
}

Result<PlanStage> compile_changed_source_stage(const NodeCompileArgs& args) {
  TRY_ASSIGN(Json settings, changed_source_settings(args.component_id, args.node.id, args.props));
  return native_stage(args.common, kChangedSourceKind, std::move(settings));
}

}  // namespace sorbel
