#pragma once
// manifest.json of a single-file artifact: what was built, for which target, with which DuckDB,
// and every other payload entry.

#include <optional>
#include <string>
#include <vector>

namespace sorbel {

struct BuildManifest {
  std::string name;
  std::string pipeline_id;
  std::optional<std::string> context;
  std::string built_os_arch;  // "<target os>-<target arch>"
  std::optional<std::string> duckdb_version;
  std::optional<std::string> duckdb_platform;
  std::vector<std::string> files;  // every entry but manifest.json, in any order
};

inline constexpr const char* kBuildManifestNote =
    "Single-file artifact: a clean sorbel-runner stub with a zip payload + 16-byte trailer "
    "appended. The payload self-extracts at run time. The artifact is unsigned; appending the "
    "payload invalidates any code signature, so do not codesign/Authenticode-sign it.";

// The manifest's text, indented by two spaces: name, pipelineId, format ("self-extracting"),
// note, context, builtOsArch, duckdbVersion, duckdbPlatform (absent values as JSON null) and
// files sorted ascending byte-wise.
std::string build_manifest_text(const BuildManifest& manifest);

}  // namespace sorbel
