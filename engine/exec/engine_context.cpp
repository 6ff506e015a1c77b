/*
 * Creates and copies the handle that a run carries, and records node outputs in it and converts
 * them to and from JSON. new_run_handle allocates the shared records, later copies point to the
 * same ones, and record_node_output writes to them under their lock.
 */
#include "engine/exec/engine_context.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sorbel {

EngineContext new_run_handle(std::filesystem::path duckdb_bin) {
  EngineContext ctx;
  ctx.duckdb_bin = std::move(duckdb_bin);
  ctx.settings = read_engine_settings();
  // Allocated before any copy is made, because copies share only what already exists: a pointer
  // set later on one handle would not show in the others.
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.vars = std::make_shared<Locked<std::map<std::string, std::string>>>();
  ctx.component_artifacts = std::make_shared<Locked<std::vector<ArtifactRef>>>();
  ctx.node_outputs = std::make_shared<Locked<std::map<std::string, NodeOutput>>>();
  return ctx;
}

// A plain copy is the sharing rule: the shared records are held by shared_ptr, everything else
// is a value.
EngineContext clone_engine_context(const EngineContext& ctx) { return ctx; }

void set_run_id(EngineContext& ctx, std::string_view run_id) {
  // An empty text counts as blank too, since all_of is true for an empty range. The unsigned char
  // parameter matters, as isspace is undefined for negative values.
  bool blank = std::all_of(run_id.begin(), run_id.end(),
                           [](unsigned char c) { return std::isspace(c) != 0; });
  if (blank) {
    ctx.run_id.reset();
  } else {
    ctx.run_id = std::string(run_id);
  }
}

void record_node_output(const EngineContext& ctx, NodeOutput output) {
  if (!ctx.node_outputs) return;
  std::lock_guard lock(ctx.node_outputs->mu);
  // The id is copied out first, so the key does not depend on a record that is being moved in the
  // same call.
  std::string id = output.nodeId;
  ctx.node_outputs->value.insert_or_assign(std::move(id), std::move(output));
}

Json node_output_to_json(const NodeOutput& output) {
  Json j = Json::object();
  j["nodeId"] = output.nodeId;
  if (output.runId) j["runId"] = *output.runId;
  j["kind"] = output.kind;
  j["uri"] = output.uri;
  j["sha256"] = output.sha256;
  j["bytes"] = output.bytes;
  if (output.rows) j["rows"] = *output.rows;
  if (!output.columns.empty()) j["columns"] = output.columns;
  if (output.cacheKey) j["cacheKey"] = *output.cacheKey;
  return j;
}

Result<NodeOutput> node_output_from_json(const Json& value) {
  if (!value.is_object()) return other_error("node output: expected a JSON object");
  try {
    NodeOutput out;
    // A missing member gives the default, but one of the wrong type throws, and the catch below
    // turns that into an error result. Optional members also accept null as absent.
    out.nodeId = value.value("nodeId", std::string());
    if (auto it = value.find("runId"); it != value.end() && !it->is_null()) out.runId = it->get<std::string>();
    out.kind = value.value("kind", std::string());
    out.uri = value.value("uri", std::string());
    out.sha256 = value.value("sha256", std::string());
    out.bytes = value.value("bytes", std::uint64_t{0});
    if (auto it = value.find("rows"); it != value.end() && !it->is_null()) out.rows = it->get<std::uint64_t>();
    if (auto it = value.find("columns"); it != value.end() && !it->is_null())
      out.columns = it->get<std::vector<std::string>>();
    if (auto it = value.find("cacheKey"); it != value.end() && !it->is_null())
      out.cacheKey = it->get<std::string>();
    return out;
  } catch (const std::exception& e) {
    return other_error(fmt::format("node output: {}", e.what()));
  }
}

}  // namespace sorbel
