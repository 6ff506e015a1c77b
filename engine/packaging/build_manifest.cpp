/*
 * Turns a BuildManifest into the JSON text of manifest.json, the same text for the same files in
 * whatever order they were listed.
 */
#include "engine/packaging/build_manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/json/value.h"

namespace sorbel {

std::string build_manifest_text(const BuildManifest& manifest) {
  // An absent value still gets its key, with null, so a reader finds every key in each manifest.
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  // A copy is sorted; the caller's list keeps its order.
  std::vector<std::string> files = manifest.files;
  std::sort(files.begin(), files.end());
  Json out = Json::object();
  out["name"] = manifest.name;
  out["pipelineId"] = manifest.pipeline_id;
  out["format"] = "self-extracting";
  out["note"] = kBuildManifestNote;
  out["context"] = text_or_null(manifest.context);
  out["builtOsArch"] = manifest.built_os_arch;
  out["duckdbVersion"] = text_or_null(manifest.duckdb_version);
  out["duckdbPlatform"] = text_or_null(manifest.duckdb_platform);
  out["files"] = files;
  return json_to_pretty(out);
}

}  // namespace sorbel
