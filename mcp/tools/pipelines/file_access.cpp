/*
 * Guards the step between an edited pipeline document in memory and its file on disk.
 * update_pipeline_tool runs check_no_masked_secret, then check_pipeline_before_write if validation
 * is wanted, and only then write_pipeline_text. None of these calls another, so that order is the
 * caller's duty. Failures come back as text that can be shown as it is.
 */
#include "mcp/tools/pipelines/file_access.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/utf8.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/context/workspace/repository.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/secret_fields.h"
#include "engine/maintenance/pipeline_validation.h"
#include "mcp/tools/args.h"
#include "secrets/connection_refs.h"

namespace sorbel::mcp {

// The connections are merged into the parsed doc, never into document, so values read from
// connection files do not reach the text the caller writes later. A parse error is returned as it
// comes; only a failed check gets the refusal in front.
std::expected<JsonValue, std::string> check_pipeline_before_write(
    const Json& document, const std::optional<std::filesystem::path>& workspace,
    std::string_view refusal) {
  auto doc = pipeline_doc_from_arg(document);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Validating must not need the run's secrets: a connection that cannot be merged here (a
  // missing file, a key this machine lacks) is left to the compile and to the run.
  if (workspace) (void)resolve_connection_refs(*workspace, *doc);
  const PipelineCheck check = check_pipeline_doc(*doc);
  if (check.failed()) return std::unexpected(fmt::format("{}: {}", refusal, check.failure_text(doc->nodes)));
  Json validation = Json::object();
  validation["ok"] = true;
  validation["stageCount"] = check.stages.size();
  return JsonValue(std::move(validation));
}

std::expected<void, std::string> write_pipeline_text(const std::filesystem::path& path,
                                                     std::string_view text) {
  // Asked before the write starts, so a refused path keeps its content.
  if (auto kind = protected_file_kind_anywhere(path))
    return std::unexpected(fmt::format("write {}: that path holds {}, which sorbel-mcp does not write", path.string(),
                                       protected_file_contents(*kind)));
  auto written = write_file_atomically(path, text, true);
  if (!written) return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().code.message()));
  return {};
}

std::expected<void, std::string> check_no_masked_secret(const Json& document) {
  // The doubled braces are fmt's escape: the message shows ${ENV:KEY}.
  if (auto member = masked_secret_member(document))
    return std::unexpected(fmt::format(
        "pipeline member '{}' holds ***, the mask read_pipeline shows in place of a secret (not written); give "
        "the secret as a ${{ENV:KEY}} placeholder, or leave the member out of an update's patch",
        *member));
  return {};
}

// For display only: once a byte has been replaced, the text no longer names the same file, so open
// files through the original path.
std::string shown_path(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

std::expected<void, std::string> check_plain_pipeline_id(std::string_view id, std::string_view what) {
  auto plain = check_repository_id(id, what);
  if (!plain) return std::unexpected(plain.error().message());
  return {};
}

}  // namespace sorbel::mcp
