/*
 * Builds the editor's two start-up answers from the server's shared state and constants. The
 * engine's installed, outdated and available flags are fixed values, so they do not show whether
 * the program at the reported path can run.
 */
#include "console/editor/status_commands.h"

#include <nlohmann/json.hpp>

#include "engine/base/utf8.h"
#include "engine/records/provenance_manifest.h"

namespace sorbel {

ConsoleResponse editor_web_bootstrap(const EditorCommandCall& call) {
  WebEditorState& state = call.state;
  Json answer = Json::object();
  // A Linux folder name may hold bytes that are not UTF-8, which JSON text cannot carry, so the
  // shown path can differ from the real one.
  answer["workspace"] = utf8_lossy(state.workspace.string());
  return answer_json(answer);
}

ConsoleResponse editor_engine_status(const EditorCommandCall& call) {
  WebEditorState& state = call.state;
  Json record = Json::object();
  record["id"] = "duckdb";
  record["name"] = "DuckDB";
  record["description"] = "DuckDB engine";
  record["required"] = true;
  record["installed"] = true;
  record["outdated"] = false;
  // The build's own DuckDB, the version every manifest records too.
  record["version"] = kManifestDuckdbVersion;
  record["target_version"] = kManifestDuckdbVersion;
  record["path"] = utf8_lossy(state.duckdb_program.string());
  record["available"] = true;
  return answer_json(Json::array({std::move(record)}));
}

}  // namespace sorbel
