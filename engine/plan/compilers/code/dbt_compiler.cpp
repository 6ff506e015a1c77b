/*
 * Builds the native stage of a dbt node in three moves: the properties become a DbtStepSpec, the
 * local paths the spec names are declared, and the spec is written out as the stage's JSON
 * settings. dbt_step_from_settings does the reverse for whoever holds the settings. Unset optional
 * fields travel as null and come back unset, so a compiled spec survives the round trip.
 */
#include "engine/plan/compilers/code/dbt_compiler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/plan/compilers/native_reach.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

// Trimming serves only the test: the text returned keeps its outer spaces, so " run " stays as it
// is.
std::optional<std::string> non_blank(const Json& props, std::string_view key) {
  auto text = json_get_string(props, key);
  if (!text || trim_view(*text).empty()) return std::nullopt;
  return text;
}

// Unset becomes null rather than a missing key, so each settings record has the same set of keys.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A missing key, a null and a value of another type all read as unset.
std::optional<std::string> optional_from(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The text " my-model.v2 " first becomes "_my_model_v2_" and then "my_model_v2". Inner runs are
// not merged: "a--b" gives "a__b".
std::string dbt_model_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
  }
  auto first = out.find_first_not_of('_');
  // Covers empty text and text without a single letter or digit, such as "--". Past this point a
  // character to keep exists, so the search from the end below must find one.
  if (first == std::string::npos) return "sorbel_model";
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

Result<DbtStepSpec> compile_dbt_step_spec(std::string_view component_id, std::string_view node_id,
                                          const Json& props, std::vector<std::string> main_inputs) {
  DbtStepSpec spec;
  spec.project_dir = non_blank(props, "projectDir");
  spec.model = non_blank(props, "model");
  // At least one of the two is needed, and both together are allowed.
  if (!spec.project_dir && !spec.model) {
    return config_error(
        fmt::format("{}: set either projectDir (an existing dbt project) or an inline model", component_id));
  }
  spec.node_id = std::string(node_id);
  auto name = non_blank(props, "modelName");
  spec.model_name = name ? dbt_model_name(*name) : std::string("sorbel_model");
  spec.output_model = non_blank(props, "outputModel");
  // Only a purely inline model is sure to be the one named above. With a projectDir the output
  // model stays unset unless the node names it, even if an inline model is given too.
  if (!spec.output_model && !spec.project_dir) spec.output_model = spec.model_name;
  spec.input_relations = std::move(main_inputs);
  // Taken from the spec because main_inputs has just been moved from. Having no input is not an
  // error for this step; input_relation then stays unset.
  if (!spec.input_relations.empty()) spec.input_relation = spec.input_relations.front();
  spec.command = non_blank(props, "command").value_or("run");
  spec.dbt_bin = non_blank(props, "dbtBin");
  spec.database = non_blank(props, "database");
  spec.schema = non_blank(props, "schema").value_or("main");
  // Accepts a positive whole JSON number only: 0, -5, 1.5 and the text "5000" all leave the
  // timeout unset.
  if (const Json* t = find_prop(props, "timeoutMs"); t && t->is_number_unsigned() && t->get<std::uint64_t>() > 0)
    spec.timeout_ms = t->get<std::uint64_t>();
  return spec;
}

Json dbt_step_settings(const DbtStepSpec& spec) {
  Json s = Json::object();
  s["timeout_ms"] = spec.timeout_ms ? Json(*spec.timeout_ms) : Json(nullptr);
  s["node_id"] = spec.node_id;
  s["model_name"] = spec.model_name;
  s["command"] = spec.command;
  s["schema"] = spec.schema;
  s["input_relations"] = spec.input_relations;
  s["project_dir"] = optional_json(spec.project_dir);
  s["model"] = optional_json(spec.model);
  s["dbt_bin"] = optional_json(spec.dbt_bin);
  s["database"] = optional_json(spec.database);
  s["output_model"] = optional_json(spec.output_model);
  s["input_relation"] = optional_json(spec.input_relation);
  return s;
}

Result<DbtStepSpec> dbt_step_from_settings(const Json& s) {
  DbtStepSpec spec;
  // Returns whether the field was filled, so that the required fields can be chained in one
  // condition below.
  auto text = [&](const char* key, std::string& field) -> bool {
    auto v = optional_from(s, key);
    if (!v) return false;
    field = std::move(*v);
    return true;
  };
  // The object test comes first and stops the chain for any other JSON value. These four fields
  // are required because compile_dbt_step_spec sets each of them; the rest may be unset.
  if (!s.is_object() || !text("node_id", spec.node_id) || !text("model_name", spec.model_name) ||
      !text("command", spec.command) || !text("schema", spec.schema))
    return config_error("xf.dbt: malformed stage settings");
  // The null written for an unset timeout is not an unsigned number, so it reads back as unset.
  if (auto t = s.find("timeout_ms"); t != s.end() && t->is_number_unsigned()) spec.timeout_ms = t->get<std::uint64_t>();
  if (auto in = s.find("input_relations"); in != s.end() && in->is_array())
    for (const auto& r : *in)
      if (r.is_string()) spec.input_relations.push_back(r.get<std::string>());
  spec.project_dir = optional_from(s, "project_dir");
  spec.model = optional_from(s, "model");
  spec.dbt_bin = optional_from(s, "dbt_bin");
  spec.database = optional_from(s, "database");
  spec.output_model = optional_from(s, "output_model");
  spec.input_relation = optional_from(s, "input_relation");
  return spec;
}

namespace {

// Declares paths only for properties that are set; an inline model with no database and no program
// path declares nothing.
void declare_dbt_reach(const DbtStepSpec& spec) {
  // dbt reads the project and writes its target/ and logs/ folders inside it.
  if (spec.project_dir) declare_local_path(*spec.project_dir, ReachAccess::Write, ReachShape::Folder, "projectDir");
  // The database dbt builds into, which the step reads back; dbt runs in the project folder,
  // so a relative path there names a file inside it.
  if (spec.database) {
    // A relative path is declared both as given and joined to the project: "out.db" with the
    // project "/p" declares "out.db" and "/p/out.db".
    declare_local_path(*spec.database, ReachAccess::Write, ReachShape::File, "database");
    if (spec.project_dir && std::filesystem::path(*spec.database).is_relative())
      declare_local_path((std::filesystem::path(*spec.project_dir) / *spec.database).string(), ReachAccess::Write,
                   ReachShape::File, "database");
  }
  // The program started: a name without "/" is looked up on PATH and names no file here; a
  // relative path is taken from the folder dbt starts in.
  if (spec.dbt_bin && spec.dbt_bin->find('/') != std::string::npos) {
    std::filesystem::path program(*spec.dbt_bin);
    // The program "bin/dbt" with the project "/p" becomes "/p/bin/dbt"; an absolute path is kept,
    // and a bare "dbt" never gets here.
    if (spec.project_dir && program.is_relative()) program = std::filesystem::path(*spec.project_dir) / program;
    declare_local_path(program.string(), ReachAccess::Read, ReachShape::File, "dbtBin");
  }
}

}  // namespace

Result<PlanStage> compile_dbt_stage(const NodeCompileArgs& args) {
  TRY_ASSIGN(DbtStepSpec spec, compile_dbt_step_spec(args.component_id, args.node.id, args.props,
                                                     main_input_relations(args.inputs)));
  // Runs only on a spec that compiled, so a node refused for its properties declares no paths.
  declare_dbt_reach(spec);
  PlanStage stage = native_stage(args.common, kDbtTransformKind, dbt_step_settings(spec));
  // The stage names just the first main input here; the full list is in the settings under
  // "input_relations".
  stage.input_relation = spec.input_relation;
  return stage;
}

}  // namespace sorbel
