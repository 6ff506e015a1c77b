#include "engine/plan/compilers/files/lance_pixeltable_compiler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/native_reach.h"

namespace sorbel {

namespace {

// A required text: a JSON string that is not empty (not trimmed).
Result<std::string> helper_required_text(const Json& props, std::string_view component_id, const char* key) {
  auto v = json_get_string(props, key);
  if (!v || v->empty()) return config_error(fmt::format("{}: {} required", component_id, key));
  return *v;
}

// An optional text: a JSON string that is not empty; null otherwise.
Json helper_optional_text(const Json& props, const char* key) {
  auto v = json_get_string(props, key);
  return v && !v->empty() ? Json(*v) : Json(nullptr);
}

// A limit: a JSON integer of at least 1; null otherwise.
Json helper_limit_of(const Json& props) {
  auto it = props.is_object() ? props.find("limit") : props.end();
  if (!props.is_object() || it == props.end() || !it->is_number_integer()) return nullptr;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= 1 ? Json(it->get<std::int64_t>()) : Json(nullptr);
  return it->get<std::int64_t>() >= 1 ? Json(it->get<std::int64_t>()) : Json(nullptr);
}

std::vector<std::string> helper_comma_list(const Json& props, const char* key) {
  std::vector<std::string> out;
  auto v = json_get_string(props, key);
  if (!v) return out;
  std::size_t start = 0;
  while (start <= v->size()) {
    std::size_t end = v->find(',', start);
    if (end == std::string::npos) end = v->size();
    std::string_view piece = trim_view(std::string_view(*v).substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// What the Lance helper opens for a "uri" or "path": a LanceDB Cloud database ("db://name",
// reached at its region's API host with the node's key, or the key the helper inherits from
// SORBEL_LANCE_API_KEY), an object store's URL (the helper's own object-store client, with the
// credentials of its environment), or a local folder or file.
void declare_lance_location(const std::string& location, ReachAccess access, ReachShape shape, const char* key,
                            const Json& props) {
  if (location.starts_with("db://")) {
    std::string_view name = std::string_view(location).substr(5);
    name = name.substr(0, name.find('/'));
    auto region = json_get_string(props, "region");
    auto api_key = json_get_string(props, "apiKey");
    declare_host(fmt::format("https://{}.{}.api.lancedb.com", name,
                             region && !region->empty() ? *region : std::string("us-east-1")),
                 key, api_key && !api_key->empty() ? "apiKey" : "environment");
    return;
  }
  if (location.find("://") != std::string::npos) {
    declare_path(location, access, shape, key);
    return;
  }
  declare_local_path(location, access, shape, key);
}

}  // namespace

bool is_lance_pixeltable_component(std::string_view id) {
  return id == "snk.lancedb" || id == "src.lancedb" || id == "snk.vortex" || id == "src.vortex" ||
         id == "snk.pixeltable" || id == "src.pixeltable";
}

Result<void> compile_lance_pixeltable(const PipelineNode& node, std::string_view component_id,
                                      const Json& props, const NodeInputs& inputs, PlanStage& stage) {
  // A Vortex file, and a Lance or Pixeltable table the helper creates, are made from the rows'
  // Parquet hand-over file; an append or an insert goes into a table whose column types the
  // helper does not check.
  if (component_id == "snk.vortex") {
    declare_value_guard(ValueGuard::CreatedFromRows);
  } else if (component_id.starts_with("snk.")) {
    const std::string fallback = component_id == "snk.lancedb" ? "create" : "insert";
    declare_table_write_guards(json_get_string(props, "mode").value_or(fallback), false, false);
  }
  const bool sink = component_id.starts_with("snk.");
  std::optional<std::string> upstream;
  if (sink) {
    upstream = main_input_relation(inputs);
    if (!upstream) return config_error(missing_main_input_error(node));
  }
  std::string kind;
  Json settings = Json::object();
  if (component_id.ends_with("lancedb")) {
    TRY_ASSIGN(std::string uri, helper_required_text(props, component_id, "uri"));
    TRY_ASSIGN(std::string table, helper_required_text(props, component_id, "table"));
    // The database folder, whose table folders the helper reads or writes.
    declare_lance_location(uri, sink ? ReachAccess::Write : ReachAccess::Read, ReachShape::Folder, "uri", props);
    if (sink) {
      settings = Json{{"relation", *upstream},
                      {"uri", uri},
                      {"table", table},
                      {"mode", json_get_string(props, "mode").value_or("create")},
                      {"api_key", helper_optional_text(props, "apiKey")},
                      {"region", helper_optional_text(props, "region")}};
      kind = "run_lancedb_sink";
    } else {
      settings = Json{{"node_id", node.id}, {"uri", uri}, {"table", table},
                      {"api_key", helper_optional_text(props, "apiKey")}, {"region", helper_optional_text(props, "region")},
                      {"limit", helper_limit_of(props)}};
      kind = "run_lancedb_source";
    }
  } else if (component_id.ends_with("vortex")) {
    TRY_ASSIGN(std::string path, helper_required_text(props, component_id, "path"));
    declare_lance_location(path, sink ? ReachAccess::Write : ReachAccess::Read, ReachShape::File, "path", props);
    settings = sink ? Json{{"relation", *upstream}, {"path", path}} : Json{{"node_id", node.id}, {"path", path}};
    kind = sink ? "run_vortex_sink" : "run_vortex_source";
  } else {
    TRY_ASSIGN(std::string table, helper_required_text(props, component_id, "table"));
    if (sink) {
      settings = Json{{"relation", *upstream}, {"table", table},
                      {"mode", json_get_string(props, "mode").value_or("insert")}};
      kind = "run_pixeltable_sink";
    } else {
      settings = Json{{"node_id", node.id}, {"table", table}, {"filter", helper_optional_text(props, "filter")},
                      {"columns", helper_comma_list(props, "columns")}, {"limit", helper_limit_of(props)}};
      kind = "run_pixeltable_source";
    }
  }
  stage.native = NativeStage{kind, JsonValue(std::move(settings))};
  stage.sql.clear();
  if (sink) {
    stage.input_relation = *upstream;
    stage.main_input = *upstream;
    stage.sink = SinkWrite{};
  } else {
    stage.input_relation.reset();
  }
  return {};
}

}  // namespace sorbel
