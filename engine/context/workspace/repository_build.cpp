#include "engine/context/workspace/repository_build.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/placeholders/context_vars.h"
#include "engine/context/workspace/repository.h"
#include "engine/doc/doc_reader.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

using TextMap = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 4> kPipelineRefKeys = {
    "pipelineRef", "iteratePipelineRef", "foreachPipelineRef", "fallbackPipelineRef"};

std::unexpected<EngineError> fail(std::string text) { return other_error(std::move(text)); }

std::unexpected<EngineError> refused_id(const EngineError& e) { return other_error(e.message()); }

// Steps 2-4: the variable map of the contexts taken, and their secret values.
Result<TextMap> build_variable_map(const fs::path& workspace, const std::vector<RepoItem>& items,
                                   const std::optional<std::string>& context_name,
                                   std::vector<std::string>& secret_values) {
  std::vector<NamedContext> taken;
  bool found = false;
  for (const RepoItem& item : items) {
    if (item.type != kRepoTypeContext) continue;
    if (context_name) {
      if (item.name != *context_name) continue;
      found = true;
    }
    auto path = repository_payload_path(workspace, "contexts", item.id);
    if (!path) return refused_id(path.error());
    auto payload = read_context_payload(*path);
    if (!payload) {
      // A context without its file contributes nothing; one that is there but malformed
      // would silently drop variables the pipeline relies on, so it stops the build.
      if (payload.error().kind == RepositoryFileError::Kind::Read) continue;
      return fail(payload.error().display());
    }
    taken.push_back({item.name, std::move(*payload)});
  }
  if (context_name && !found) return fail(fmt::format("context not found: {}", *context_name));
  TextMap vars;
  apply_context_variables(std::move(taken), vars, &secret_values);
  return vars;
}

// Step 5: code of the usable SQL routines under their id and then their name.
TextMap build_routine_map(const fs::path& workspace, const std::vector<RepoItem>& items) {
  TextMap routines;
  for (const RepoItem& item : items) {
    if (item.type != kRepoTypeRoutine) continue;
    auto path = repository_payload_path(workspace, "routines", item.id);
    if (!path) continue;  // an id that would leave routines/ names no routine file
    auto payload = read_routine_payload(*path);
    if (!payload || payload->language != "sql" || payload->code.empty()) continue;
    routines.insert_or_assign(item.id, payload->code);
    routines.insert_or_assign(item.name, payload->code);
  }
  return routines;
}

// Step 6: the file path text of every pipeline item under its id and then its name. The
// artifact carries these texts, so they use "/" whatever the platform wrote.
TextMap build_pipeline_path_map(const fs::path& workspace, const std::vector<RepoItem>& items) {
  TextMap paths;
  for (const RepoItem& item : items) {
    if (item.type != kRepoTypePipeline) continue;
    auto path = repository_payload_path(workspace, "pipelines", item.id);
    if (!path) continue;  // never resolve a reference to a file outside pipelines/
    std::string text = path->string();
    std::replace(text.begin(), text.end(), '\\', '/');
    paths.insert_or_assign(item.id, text);
    paths.insert_or_assign(item.name, std::move(text));
  }
  return paths;
}

const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

void inline_routine(PipelineNode& node, Json& props, const TextMap& routines) {
  const auto& component = node.data.componentId;
  if (!component || (*component != "code.sql" && *component != "code.sqltemplate")) return;
  const std::string* routine_ref = string_member(props, "routineRef");
  if (!routine_ref || routine_ref->empty()) return;
  const std::string* sql = string_member(props, "sql");
  if (sql && !trim_unicode_space(*sql).empty()) return;
  auto it = routines.find(*routine_ref);
  if (it == routines.end()) return;
  // Assigning through operator[] keeps an existing member's place and appends a new one.
  props["sql"] = it->second;
}

void resolve_pipeline_refs(Json& props, const TextMap& paths) {
  if (!props.is_object()) return;
  for (std::string_view key : kPipelineRefKeys) {
    auto it = props.find(key);
    if (it == props.end() || !it->is_string()) continue;
    auto found = paths.find(it->get_ref<const std::string&>());
    if (found != paths.end()) *it = found->second;
  }
}

}  // namespace

Result<ResolvedPipeline> load_repository_items(const fs::path& workspace,
                                               std::string_view pipeline_id,
                                               const std::optional<std::string>& context_name) {
  auto items = read_repository(workspace);
  if (!items) return fail(items.error().display());

  ResolvedPipeline out;
  TRY_ASSIGN(const TextMap vars,
             build_variable_map(workspace, *items, context_name, out.secret_values));
  const TextMap routines = build_routine_map(workspace, *items);
  const TextMap paths = build_pipeline_path_map(workspace, *items);

  // The id comes from the command line and is used as a file stem: it must not leave
  // pipelines/.
  if (auto refusal = check_repository_id(pipeline_id, "pipeline id"); !refusal)
    return refused_id(refusal.error());
  auto doc = read_pipeline_file(workspace / "pipelines" / (std::string(pipeline_id) + ".json"));
  if (!doc) return fail(std::move(doc.error()));
  out.document = std::move(*doc);

  for (PipelineNode& node : out.document.nodes) {
    if (!node.data.properties) continue;
    Json& props = node.data.properties->get();
    inline_routine(node, props, routines);
    if (!vars.empty()) substitute_vars_in_value(props, vars);
    if (!paths.empty()) resolve_pipeline_refs(props, paths);
  }
  return out;
}

}  // namespace sorbel
