#include "engine/exec/loop/prepare_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/unique_fd.h"
#include "engine/base/unix_clock.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/context/credentials/secret_placeholders.h"
#include "engine/context/run_params.h"
#include "engine/context/workspace/run_targets.h"
#include "engine/context/credentials/vault.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"

namespace sorbel {

namespace {

// A regular file (after following links) that this process may execute.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Vault references first, then environment placeholders from the environment, secrets.env and
// the secrets.enc of `secrets_folder`. Steps of a run that belong to subsystems this build
// does not have yet (below) leave the document and the workspace as they are.
Result<void> load_run_secrets(PipelineDoc& doc, const std::filesystem::path& secrets_folder,
                              const std::filesystem::path& secrets_env,
                              const std::function<void(const std::string&)>& on_note,
                              const std::atomic<bool>* cancel,
                              std::vector<std::pair<std::string, std::string>>& masks) {
  BundleSecretsOptions options;
  options.vault.cancel = cancel;
  options.on_vault_note = on_note;
  options.secret_masks = &masks;
  if (auto loaded = load_bundle_secrets(doc.nodes, secrets_folder, secrets_env, options);
      !loaded)
    return config_error(loaded.error());
  return {};
}
ParamAuthority param_authority(const RunRequest& request) {
  return request.below_admin ? ParamAuthority::BelowAdmin : ParamAuthority::Admin;
}

std::string run_id_for(const std::string& trigger, const std::string& run_name) {
  std::string safe = run_name;
  for (char& c : safe) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '-';
  }
  return "run-" + trigger + "-" + safe + "-" + std::to_string(unix_time_ms());
}

// The run name, id and context around a document whose placeholders are filled.
PreparedRun finish_prepared_run(const RunRequest& request, PipelineDoc doc, std::string hash,
                                std::filesystem::path workspace, ResolvedParams params,
                                const std::filesystem::path& duckdb,
                                std::vector<std::pair<std::string, std::string>> secret_masks) {
  std::string run_name = request.name ? *request.name : pipeline_file_run_name(request.pipeline);

  EngineContext ctx = new_run_handle(duckdb);
  if (!request.target && !request.capture_previews) ctx.capture_previews = false;
  if (!request.bare) ctx.merge_connections = request.merge_connections;
  ctx.below_admin = request.below_admin;
  ctx.outside_fills = params.outside;
  // A document handed over inline may name no file at all.
  if (std::error_code ec; std::filesystem::is_regular_file(request.pipeline, ec))
    ctx.pipeline_file = std::filesystem::absolute(request.pipeline, ec);
  ctx.bundle_secret_masks = std::move(secret_masks);
  std::string run_id =
      run_id_for(request.trigger ? *request.trigger : request.retry ? "retry" : "manual", run_name);
  set_run_id(ctx, run_id);

  return PreparedRun{std::move(doc),      std::move(ctx),    request.pipeline,
                     std::move(workspace), std::move(run_name), std::move(run_id),
                     std::move(hash),      std::move(params)};
}

// A run without a workspace: nothing is read from one, and nothing of an earlier workspace
// left in the environment may steer where this run logs or what it reads.
std::expected<PreparedRun, EngineError> prepare_bare_run(const RunRequest& request, PipelineDoc doc,
                                                         std::string hash) {
  VaultOptions vault;
  vault.cancel = request.cancel;
  for (const auto& note : resolve_vault_refs(doc.nodes, vault))
    if (request.on_note) request.on_note(note);
  if (request.cancel && request.cancel->load()) return cancelled_error();
  EnvExpansion from_environment;
  for (auto& node : doc.nodes)
    if (node.data.properties) expand_env_placeholders_in_value(node.data.properties->get(), from_environment);
  std::vector<ParamInput> inputs;
  for (const auto& [name, value] : request.params) inputs.push_back({name, value, request.param_source});
  TRY_ASSIGN(ResolvedParams params, resolve_run_parameters(doc, inputs, param_authority(request)));
  if (request.on_note)
    for (const std::string& given : params.unused) request.on_note(unused_parameter_note(given, request.pipeline.string()));
  apply_date_tokens(doc.nodes);
  TRY(refuse_unresolved_secret_placeholders(doc.nodes));

  unset_env_var("SORBEL_WORKSPACE");
  unset_env_var("SORBEL_LOG_DIR");
  auto duckdb = resolve_duckdb_bin(request.duckdb);
  if (!duckdb) return std::unexpected(EngineError::config(duckdb.error()));
  return finish_prepared_run(request, std::move(doc), std::move(hash), {}, std::move(params),
                             *duckdb, {});
}

}  // namespace

std::filesystem::path pipeline_workspace(const std::filesystem::path& pipeline,
                                         const std::optional<std::filesystem::path>& given) {
  std::filesystem::path workspace = given ? *given : pipeline.parent_path();
  if (workspace.empty()) workspace = ".";
  return workspace;
}

std::expected<PreparedRun, EngineError> prepare_run(const RunRequest& request) {
  // The document.
  const std::filesystem::path& pipeline = request.pipeline;
  PipelineDoc doc;
  if (request.document) {
    doc = *request.document;
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(pipeline, ec))
      return std::unexpected(EngineError::config("pipeline file not found: " + pipeline.string()));
    auto text = read_pipeline_bytes(pipeline);
    if (!text)
      return std::unexpected(EngineError::config("read " + pipeline.string() + ": " + text.error()));
    auto parsed = parse_pipeline_doc(strip_bom(*text));
    if (!parsed)
      return std::unexpected(EngineError::config("parse " + pipeline.string() + ": " + parsed.error()));
    doc = std::move(*parsed);
  }
  std::string hash = pipeline_hash(doc);
  if (request.bare) return prepare_bare_run(request, std::move(doc), std::move(hash));

  // The workspace is the pipeline's folder unless given. A bare file name has an empty folder
  // part: that is the current folder, and it must be named so, because an empty workspace
  // reads as "none" and would switch off the policy gate, sub-pipeline confinement, the
  // repository's secret masks and the caches.
  std::filesystem::path workspace = pipeline_workspace(pipeline, request.workspace);
  if (auto refused = run_record_folders_refusal(workspace)) return std::unexpected(EngineError::config(*refused));

  // Connection files merged into the nodes that name them.
  if (request.merge_connections) TRY(request.merge_connections(workspace, doc));
  // Vault references and environment placeholders.
  std::vector<std::pair<std::string, std::string>> secret_masks;
  auto secrets = load_run_secrets(doc, request.secrets_folder.value_or(workspace),
                                  request.secrets_env.value_or(workspace / "secrets.env"),
                                  request.on_note, request.cancel, secret_masks);
  // A stop while a vault command worked: the run does not start on half-filled secrets.
  if (request.cancel && request.cancel->load()) return cancelled_error();
  TRY(secrets);
  // Parameters, context variables and date tokens in one pass, so that a parameter value is
  // never itself read as a placeholder.
  std::vector<ParamInput> inputs;
  for (const auto& [name, value] : request.params) inputs.push_back({name, value, request.param_source});
  TRY_ASSIGN(ResolvedParams params, resolve_run_placeholders(doc, inputs, workspace, param_authority(request)));
  if (request.on_note)
    for (const std::string& given : params.unused) request.on_note(unused_parameter_note(given, pipeline.string()));
  // A credential still written as a placeholder would be sent as the credential.
  TRY(refuse_unresolved_secret_placeholders(doc.nodes));

  // The engine and child jobs learn the workspace and log folder from the environment.
  std::filesystem::path log_dir = request.log_dir ? *request.log_dir : workspace / "logs";
  if (auto set = try_set_run_folders_env(workspace.string(), log_dir.string()); !set) {
    return std::unexpected(EngineError::config(set.error()));
  }

  auto duckdb = resolve_duckdb_bin(request.duckdb);
  if (!duckdb) return std::unexpected(EngineError::config(duckdb.error()));
  // A folder or a file without execute permission would only fail once the first stage
  // starts it, and then in the words of a failed stage: a wrong flag is refused up front.
  if (request.duckdb && !is_executable_file(*duckdb)) {
    return std::unexpected(EngineError::config(
        "--duckdb path is not an executable file: " + request.duckdb->string()));
  }

  return finish_prepared_run(request, std::move(doc), std::move(hash), std::move(workspace),
                             std::move(params), *duckdb, std::move(secret_masks));
}

}  // namespace sorbel
