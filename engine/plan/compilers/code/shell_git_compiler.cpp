#include "engine/plan/compilers/code/shell_git_compiler.h"

#include <fmt/format.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/base/reach/stage_reach.h"
#include "engine/plan/compilers/native_reach.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

Json git_shell_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Result<Json> git_source_settings(std::string_view component_id, std::string_view node_id,
                                 const Json& props) {
  std::optional<std::string> repo = prop_non_empty_text(props, "repo");
  if (!repo) return config_error(fmt::format("{}: repo required (path to local clone)", component_id));
  std::uint64_t max_rows = value_as_u64(find_prop(props, "maxRows")).value_or(0);
  if (max_rows == 0) max_rows = 1000;
  // git reads the clone's repository folder, all of it potentially (objects, refs, config).
  declare_path(*repo, ReachAccess::Read, ReachShape::Folder, "repo");
  return Json{{"node_id", std::string(node_id)},
              {"repo", *repo},
              {"mode", prop_non_empty_text_or(props, "mode", "log")},
              {"revision", prop_non_empty_text_or(props, "revision", "HEAD")},
              {"path_filter", git_shell_text_or_null(prop_non_empty_text(props, "pathFilter"))},
              {"max_rows", max_rows}};
}

Result<Json> shell_step_settings(std::string_view component_id, std::string_view node_id,
                                 const Json& props) {
  const Json* script = find_prop(props, "code");
  if (script == nullptr || !script->is_string()) script = find_prop(props, "command");
  if (script == nullptr || !script->is_string() || script->get<std::string>().empty())
    return config_error(fmt::format("{}: command required", component_id));
  Json timeout = nullptr;
  if (std::optional<std::uint64_t> ms = value_as_u64(find_prop(props, "timeoutMs")); ms && *ms > 0)
    timeout = *ms;
  const std::optional<std::string> shell = prop_non_empty_text(props, "shell");
  const std::optional<std::string> working_dir = prop_non_empty_text(props, "workingDir");
  // The step's code is the pipeline's and may touch anything; what its settings name is declared:
  // the folder it starts in (entered, not read whole) and the program it starts. A program
  // named without "/" is looked up on PATH; a relative one is taken from the working folder.
  if (working_dir) declare_local_path(*working_dir, ReachAccess::Read, ReachShape::File, "workingDir");
  if (shell && shell->find('/') != std::string::npos) {
    std::filesystem::path program(*shell);
    if (working_dir && program.is_relative()) program = std::filesystem::path(*working_dir) / program;
    declare_local_path(program.string(), ReachAccess::Read, ReachShape::File, "shell");
  }
  return Json{{"node_id", std::string(node_id)},
              {"command", script->get<std::string>()},
              {"shell", git_shell_text_or_null(shell)},
              {"working_dir", git_shell_text_or_null(working_dir)},
              {"timeout_ms", std::move(timeout)}};
}

Result<PlanStage> compile_git_source_stage(const NodeCompileArgs& args) {
  TRY_ASSIGN(Json settings, git_source_settings(args.component_id, args.node.id, args.props));
  return native_stage(args.common, kGitSourceKind, std::move(settings));
}

Result<PlanStage> compile_shell_step_stage(const NodeCompileArgs& args) {
  TRY_ASSIGN(Json settings, shell_step_settings(args.component_id, args.node.id, args.props));
  return native_stage(args.common, kShellStepKind, std::move(settings));
}

}  // namespace sorbel
