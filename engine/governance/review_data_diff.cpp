#include "engine/governance/review_data_diff.h"

#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/context/bundle_secrets.h"
#include "engine/context/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_entry.h"
#include "engine/governance/live_checks.h"
#include "engine/records/external_effects.h"
#include "engine/governance/schema_drift.h"

namespace sorbel {

namespace {

constexpr const char* kDataDiffNote =
    "sinks skipped (no destination written); sources read and transforms run";

Json data_side(const std::expected<ReviewRowCounts, std::string>& side) {
  Json o = Json::object();
  o["ok"] = side.has_value();
  if (!side) o["error"] = side.error();
  return o;
}

Json optional_count(const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(); }

std::optional<std::uint64_t> count_in(const ReviewRowCounts& counts, const std::string& id) {
  auto it = counts.find(id);
  return it == counts.end() ? std::nullopt : it->second;
}

// Bundle secrets and placeholders for `workspace`, then SORBEL_WORKSPACE: the preparation a
// run and a live probe need after the connections are merged. The values taken from the
// secrets files are added to `ctx`'s masks, so that no error text shows them.
std::expected<void, std::string> fill_for_workspace(PipelineDoc& doc,
                                                    const std::filesystem::path& workspace,
                                                    EngineContext& ctx) {
  std::vector<std::pair<std::string, std::string>> masks;
  BundleSecretsOptions options;
  options.secret_masks = &masks;
  if (ctx.cancel) options.vault.cancel = ctx.cancel.get();
  if (auto loaded = load_bundle_secrets(doc.nodes, workspace, workspace / "secrets.env", options);
      !loaded)
    return std::unexpected(loaded.error());
  ctx.bundle_secret_masks = std::move(masks);
  substitute_placeholders(doc.nodes, workspace);
  set_workspace_env(workspace.string());
  return {};
}

}  // namespace

std::filesystem::path review_workspace_for(const std::optional<std::filesystem::path>& workspace,
                                           const std::filesystem::path& path) {
  if (workspace) return *workspace;
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

void strip_external_effect_nodes(PipelineDoc& doc) {
  std::set<std::string> removed;
  std::vector<PipelineNode> kept;
  for (auto& node : doc.nodes) {
    if (node.data.componentId && (component_acts_outside_run(*node.data.componentId) ||
                                  component_writes_through_other_runs(*node.data.componentId)))
      removed.insert(node.id);
    else
      kept.push_back(std::move(node));
  }
  doc.nodes = std::move(kept);
  std::erase_if(doc.edges, [&](const PipelineEdge& e) {
    return removed.contains(e.source) || removed.contains(e.target);
  });
}

std::expected<ReviewRowCounts, std::string> run_version_without_sinks(
    const std::filesystem::path& pipeline, const std::filesystem::path& workspace,
    const EngineContext& ctx) {
  auto parsed = read_checked_pipeline(pipeline);
  if (!parsed) return std::unexpected(parsed.error());
  PipelineDoc doc = std::move(*parsed);
  if (ctx.merge_connections) (void)ctx.merge_connections(workspace, doc);
  strip_external_effect_nodes(doc);
  EngineContext run_ctx = clone_engine_context(ctx);
  if (auto filled = fill_for_workspace(doc, workspace, run_ctx); !filled)
    return std::unexpected(filled.error());

  // A review looks at the data; it must not move watermarks, offsets or baselines that the
  // next real run still has to read from.
  run_ctx.no_state_commit = true;
  run_ctx.capture_previews = false;
  const std::string name = pipeline.stem().string();
  RunResult result =
      run_engine_pipeline(run_ctx, doc, name.empty() ? std::optional<std::string>() : name);
  if (result.status != RunStatus::Ok)
    return std::unexpected(result.error && !result.error->empty() ? *result.error
                                                                   : std::string("run failed"));
  ReviewRowCounts counts;
  for (const auto& [id, node] : result.nodes) counts[id] = node.rows;
  return counts;
}

Json build_data_diff(const std::expected<ReviewRowCounts, std::string>& before,
                     const std::expected<ReviewRowCounts, std::string>& after) {
  Json changed = Json::array();
  if (before && after) {
    std::set<std::string> ids;
    for (const auto& [id, n] : *before) ids.insert(id);
    for (const auto& [id, n] : *after) ids.insert(id);
    for (const std::string& id : ids) {
      const auto b = count_in(*before, id);
      const auto a = count_in(*after, id);
      if (!a && !b) continue;
      if (a && b && *a == *b) continue;
      Json e = Json::object();
      e["node"] = id;
      e["beforeRows"] = optional_count(b);
      e["afterRows"] = optional_count(a);
      if (a && b)
        e["delta"] = static_cast<std::int64_t>(*a) - static_cast<std::int64_t>(*b);
      else
        e["delta"] = nullptr;
      changed.push_back(std::move(e));
    }
  }
  Json diff = Json::object();
  diff["before"] = data_side(before);
  diff["after"] = data_side(after);
  diff["changedRows"] = std::move(changed);
  diff["note"] = kDataDiffNote;
  return diff;
}

Json check_after_version_drift(const Json& after_document, const std::filesystem::path& workspace,
                               const EngineContext& ctx) {
  auto fail = [](std::string error) {
    Json o = Json::object();
    o["ok"] = false;
    o["error"] = std::move(error);
    return o;
  };
  auto parsed = pipeline_doc_from_value(after_document);
  if (!parsed) return fail("invalid pipeline: " + parsed.error());
  EngineContext check_ctx = clone_engine_context(ctx);
  if (auto filled = fill_for_workspace(*parsed, workspace, check_ctx); !filled)
    return fail(filled.error());
  return detect_schema_drift(check_ctx, parsed->nodes);
}

std::string data_run_status_text(const Json& side) {
  auto ok = side.is_object() ? side.find("ok") : side.end();
  if (side.is_object() && ok != side.end() && ok->is_boolean() && ok->get<bool>()) return "ok";
  std::string error;
  if (side.is_object())
    if (auto e = side.find("error"); e != side.end() && e->is_string()) error = e->get<std::string>();
  return "failed (" + error + ")";
}

std::string row_count_text(const Json& value) {
  return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>()) : std::string("-");
}

std::string join_string_list(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    if (!first) out += ", ";
    out += item.get<std::string>();
    first = false;
  }
  return out;
}

}  // namespace sorbel
