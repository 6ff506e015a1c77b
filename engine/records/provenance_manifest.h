#pragma once
// Provenance manifests: a signed record of one successful run (what ran, when, what it read and
// produced, its column lineage, DuckDB settings and Python environment), written to
// <workspace>/manifests/<pipeline>-<atEpochMs>.sorbseal and signed with the workspace's Ed25519
// key (<workspace>/.sorbel/keys/manifest.key, 32 raw seed bytes, created on first use with its
// public half beside it as manifest.pub). The signature covers the canonical text of the body,
// so a manifest re-indented by hand still verifies and any changed value does not.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/run_types.h"
#include "engine/records/forms/run_forms.h"

namespace sorbel {

// One source file the run read. `path` is as the node names it.
struct ManifestInput {
  std::string node;
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;  // 64 lowercase hex digits, when hashed
};

// What one manifest records; the run command fills it after a run whose status is "ok".
struct ManifestRequest {
  std::filesystem::path workspace;
  std::string pipeline_name;  // the run name
  const PipelineDoc* doc = nullptr;
  std::string status = "ok";
  std::uint64_t duration_ms = 0;
  unsigned __int128 at_epoch_ms = 0;  // the system clock just before the call; 0 before 1970
  std::optional<ColumnLineage> lineage;
  std::map<std::string, NodeRunStatus> nodes;  // the run result's node statuses
  std::vector<ArtifactRef> artifacts;
  bool artifacts_truncated = false;
  std::vector<ManifestInput> inputs;
};

// The build's DuckDB, recorded in every manifest (not asked of the program).
inline constexpr const char* kManifestDuckdbVersion = "1.5.6";

// The canonical text of a JSON value, the bytes that are signed: compact, members in the
// order the value holds them, strings with only the mandatory escapes (\" \\ \b \f \n \r \t,
// other control characters as \u00xx in lowercase hex; "/" and non-ASCII as they are),
// integers in plain decimal.
std::string manifest_body_text(const Json& value);

// The source files of the document as the run command records them: every node whose
// component id begins with "src." and whose "path" property is a non-empty text naming an
// existing regular file (relative paths taken from `base`), with its size and, for files of at
// most kManifestHashLimit bytes that can be read, the SHA-256 of its content, read in blocks.
inline constexpr std::uint64_t kManifestHashLimit = 268'435'456;
std::vector<ManifestInput> collect_manifest_inputs(const PipelineDoc& doc,
                                                   const std::filesystem::path& base);

// Writes one manifest and returns its path. Errors: "compile for manifest: {}",
// "read signing key: {}", "signing key file is not 32 bytes", "create keys dir: {}",
// "generate key: {}", "write signing key: {}", "sign: {}", "create manifests dir: {}",
// "write manifest: {}". A manifest of the same name (same pipeline, same millisecond) is
// replaced.
std::expected<std::filesystem::path, std::string> write_provenance_manifest(
    const ManifestRequest& request);

// Checks a manifest file's signature against the public key it carries: true when the body is
// as signed, false when not. Errors (the file is not a manifest): "read manifest: {}",
// "parse manifest: {}", "manifest has no body", "manifest has no publicKey", "manifest has no
// signature", "publicKey base64: {}", "publicKey is not 32 bytes", "signature base64: {}",
// "signature is not 64 bytes", "publicKey invalid: {}".
std::expected<bool, std::string> verify_provenance_manifest(const std::filesystem::path& file);

}  // namespace sorbel
