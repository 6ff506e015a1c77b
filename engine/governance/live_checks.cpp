/*
 * Prepares what a live check runs on: the parsed pipeline, a DuckDB handle and a stop flag. The
 * functions do not call each other, so the caller keeps the order: the handle must exist before
 * placeholders are filled, since filling stores the secret masks and the workspace in it. Two of
 * them also change the process environment.
 */
#include "engine/governance/live_checks.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/files/pipeline_bytes.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/context/credentials/vault.h"
#include "engine/doc/doc_reader.h"

namespace sorbel {

std::shared_ptr<std::atomic<bool>> live_check_stop_flag(std::shared_ptr<std::atomic<bool>> given) {
  // The result is never null, so callers may load the flag without a test; a given flag comes back
  // as the same object, not a copy.
  return given ? std::move(given) : std::make_shared<std::atomic<bool>>(false);
}

std::expected<EngineContext, std::string> open_live_check_handle(
    const std::optional<std::filesystem::path>& duckdb) {
  auto program = resolve_duckdb_bin(duckdb);
  if (!program) return std::unexpected(program.error());
  // Reached only once the program is found, so a failed lookup leaves the variable as it was.
  set_env_var("SORBEL_DUCKDB_BIN", program->string());
  return new_run_handle(*program);
}

std::expected<void, std::string> fill_live_check_placeholders(
    PipelineDoc& doc, const std::optional<std::filesystem::path>& workspace, EngineContext& ctx) {
  // This path returns early and leaves the handle's masks and settings untouched.
  if (!workspace) {
    VaultOptions vault;
    // A borrowed pointer: the handle keeps the flag alive during the lookups, which can be stopped
    // only if ctx.cancel was set before this call.
    if (ctx.cancel) vault.cancel = ctx.cancel.get();
    (void)resolve_vault_refs(doc.nodes, vault);
    EnvExpansion expansion;
    for (PipelineNode& node : doc.nodes)
      if (node.data.properties) expand_env_placeholders_in_value(**node.data.properties, expansion);
    apply_date_tokens(doc.nodes);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> masks;
  BundleSecretsOptions options;
  options.secret_masks = &masks;
  if (ctx.cancel) options.vault.cancel = ctx.cancel.get();
  if (auto loaded = load_bundle_secrets(doc.nodes, *workspace, *workspace / "secrets.env", options); !loaded)
    return std::unexpected(loaded.error());
  // Replaces any masks the handle held. A failed load returns above, so the handle and the
  // environment then keep their earlier values.
  ctx.bundle_secret_masks = std::move(masks);
  substitute_placeholders(doc.nodes, *workspace);
  set_workspace_env(workspace->string());
  ctx.settings.workspace = workspace->string();
  return {};
}

std::expected<PipelineDoc, std::string> read_checked_pipeline(const std::filesystem::path& path) {
  auto text = read_pipeline_bytes(path);
  if (!text) return std::unexpected("read " + path.string() + ": " + text.error());
  auto parsed = parse_pipeline_doc(strip_bom(*text));
  if (!parsed) return std::unexpected("parse " + path.string() + ": " + parsed.error());
  return std::move(*parsed);
}

}  // namespace sorbel
