/*
 * Runs each version of a pipeline in a form that cannot reach its destinations, then turns two
 * such runs into a JSON comparison of row counts. A run reads the document, cuts and redirects it,
 * fills its placeholders and only then starts the engine, on a cloned context so that the caller's
 * stays unchanged. Failures travel as values: a failed run still becomes a side of the diff, and a
 * failed drift check becomes a small JSON report. The text helpers at the end read that JSON back
 * and tolerate absent or mistyped members.
 */
#include "engine/governance/review_data_diff.h"

#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/credentials/bundle_secrets.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/loop/run_loop.h"
#include "engine/governance/live_checks.h"
#include "engine/records/external_effects.h"
#include "engine/governance/schema_drift.h"

namespace sorbel {

namespace {

constexpr const char* kDataDiffNote =
    "sinks skipped (no destination written); sources read and transforms run";

// Both lists are written for a failed run too. They are empty when the run failed before the
// document was confined.
Json data_side(const VersionDataRun& side) {
  Json o = Json::object();
  o["ok"] = side.counts.has_value();
  if (!side.counts) o["error"] = side.counts.error();
  Json not_run = Json::array();
  for (const NodeNotRun& n : side.confined.not_run)
    not_run.push_back(Json{{"node", n.node}, {"label", n.label}, {"componentId", n.component_id},
                           {"reason", n.reason}});
  o["notRun"] = std::move(not_run);
  Json in_scratch = Json::array();
  for (const NodeInScratch& n : side.confined.in_scratch)
    in_scratch.push_back(Json{{"node", n.node}, {"label", n.label}, {"componentId", n.component_id},
                              {"properties", n.properties}});
  o["inScratch"] = std::move(in_scratch);
  return o;
}

Json optional_count(const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(); }

// A node missing from the map and a node that reported no count both come back as none, so the
// diff treats them alike.
std::optional<std::uint64_t> count_in(const ReviewRowCounts& counts, const std::string& id) {
  auto it = counts.find(id);
  return it == counts.end() ? std::nullopt : it->second;
}

}  // namespace

std::filesystem::path review_workspace_for(const std::optional<std::filesystem::path>& workspace,
                                           const std::filesystem::path& path) {
  if (workspace) return *workspace;
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Works in two passes: the full set of removed ids is settled first, then nodes are moved,
// rewritten or dropped. The reasons are kept by id because the second pass moves the nodes away
// while the edges still have to be matched.
ConfinedRun confine_to_scratch(PipelineDoc& doc, const std::filesystem::path& scratch) {
  ConfinedRun confined;
  // Why each removed node goes, by id.
  std::map<std::string, std::string> removed;
  for (const PipelineNode& node : doc.nodes) {
    // Without a component id there is no effect of its own to judge, yet the edge pass below can
    // still remove such a node.
    if (!node.data.componentId) continue;
    // Nodes without properties are still classified, against a JSON null that outlives the
    // reference bound to it.
    static const Json kNoProperties;
    const Json& props = node.data.properties ? **node.data.properties : kNoProperties;
    const OutsideEffect effect = node_outside_effect(*node.data.componentId, props);
    if (effect != OutsideEffect::None) removed.emplace(node.id, outside_effect_reason(effect));
  }
  // A node fed by one that does not run cannot run either: its input would be missing, or
  // half of it.
  for (bool grew = true; grew;) {
    // Repeats until a pass adds nothing, since edges may come in any order. With A removed and the
    // edges B->C, A->B, the first pass removes only B and the second removes C, with the reason
    // "reads B, which is not run". Each further pass needs a newly removed node, so a cycle ends
    // too.
    grew = false;
    for (const PipelineEdge& e : doc.edges)
      if (removed.contains(e.source) && !removed.contains(e.target)) {
        removed.emplace(e.target, fmt::format("reads {}, which is not run", e.source));
        grew = true;
      }
  }
  std::vector<PipelineNode> kept;
  for (PipelineNode& node : doc.nodes) {
    const std::string component = node.data.componentId.value_or("");
    if (auto it = removed.find(node.id); it != removed.end()) {
      confined.not_run.push_back({node.id, node.data.label, component, it->second});
      continue;
    }
    if (node.data.componentId && node.data.properties && (**node.data.properties).is_object()) {
      Json& props = **node.data.properties;
      // The workspace's output cache is neither read nor filled by a review.
      props.erase("cacheOutput");
      std::vector<std::string> keys = node_file_properties(component, props);
      for (const std::string& key : keys) {
        std::filesystem::path place = scratch / node.id / key;
        std::error_code ec;
        // The raw response property names a folder, which must itself exist; the others name
        // files, so only the parent is made. Node id and property name in the path keep two nodes,
        // or two properties of one node, apart.
        std::filesystem::create_directories(key == "rawResponseDestination" ? place : place.parent_path(), ec);
        props[key] = place.string();
      }
      // Comes after the loop because it moves the key list away.
      if (!keys.empty()) confined.in_scratch.push_back({node.id, node.data.label, component, std::move(keys)});
    }
    kept.push_back(std::move(node));
  }
  doc.nodes = std::move(kept);
  std::erase_if(doc.edges, [&](const PipelineEdge& e) {
    return removed.contains(e.source) || removed.contains(e.target);
  });
  return confined;
}

// The order matters: connections are merged before confinement so that effects are judged on the
// merged properties, and placeholders are filled afterwards, in the nodes that remain.
VersionDataRun run_version_without_sinks(const std::filesystem::path& pipeline,
                                         const std::filesystem::path& workspace,
                                         const EngineContext& ctx) {
  VersionDataRun out;
  // A fresh result already holds an empty map, which reads as a successful run, so every early
  // exit has to go through here. What was confined so far stays in the result.
  auto fail = [&](std::string error) {
    out.counts = std::unexpected(std::move(error));
    return std::move(out);
  };
  auto parsed = read_checked_pipeline(pipeline);
  if (!parsed) return fail(parsed.error());
  PipelineDoc doc = std::move(*parsed);
  if (ctx.merge_connections) (void)ctx.merge_connections(workspace, doc);
  // The files kept nodes write go here, and with it when the review is done; a review killed
  // first leaves a folder the next run's sweep removes.
  auto scratch = RunFolder::create();
  if (!scratch) return fail(scratch.error().message());
  out.confined = confine_to_scratch(doc, scratch->folder());
  EngineContext run_ctx = clone_engine_context(ctx);
  if (auto filled = fill_live_check_placeholders(doc, workspace, run_ctx); !filled) return fail(filled.error());

  // A review looks at the data; it must not move watermarks, offsets or baselines that the
  // next real run still has to read from.
  run_ctx.no_state_commit = true;
  // Only the row counts are used from this run, so previews would be wasted work.
  run_ctx.capture_previews = false;
  const std::string name = pipeline.stem().string();
  RunResult result =
      run_engine_pipeline(run_ctx, doc, name.empty() ? std::optional<std::string>() : name);
  if (result.status != RunStatus::Ok)
    return fail(result.error && !result.error->empty() ? *result.error : std::string("run failed"));
  ReviewRowCounts counts;
  for (const auto& [id, node] : result.nodes) counts[id] = node.rows;
  out.counts = std::move(counts);
  return out;
}

// Takes the union of both sides' ids, so added and removed nodes show up as well. Counts of 100
// before and 80 after give a delta of -20; a node counted only after gives beforeRows null and
// delta null.
Json build_data_diff(const VersionDataRun& before_run, const VersionDataRun& after_run) {
  const auto& before = before_run.counts;
  const auto& after = after_run.counts;
  Json changed = Json::array();
  // With one side failed every node would look added or removed, so the list stays empty and the
  // sides' "ok" tells why.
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
      // The counts are unsigned: subtracting before the casts would wrap when rows were lost.
      if (a && b)
        e["delta"] = static_cast<std::int64_t>(*a) - static_cast<std::int64_t>(*b);
      else
        e["delta"] = nullptr;
      changed.push_back(std::move(e));
    }
  }
  Json diff = Json::object();
  diff["before"] = data_side(before_run);
  diff["after"] = data_side(after_run);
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
  // The document arrives with its connections merged, so no merge is done here, unlike in the data
  // run.
  auto parsed = pipeline_doc_from_value(after_document);
  if (!parsed) return fail("invalid pipeline: " + parsed.error());
  EngineContext check_ctx = clone_engine_context(ctx);
  if (auto filled = fill_live_check_placeholders(*parsed, workspace, check_ctx); !filled)
    return fail(filled.error());
  return detect_schema_drift(check_ctx, parsed->nodes);
}

// Anything but a boolean true counts as failed, and a missing error text gives "failed ()".
std::string data_run_status_text(const Json& side) {
  auto ok = side.is_object() ? side.find("ok") : side.end();
  if (side.is_object() && ok != side.end() && ok->is_boolean() && ok->get<bool>()) return "ok";
  std::string error;
  if (side.is_object())
    if (auto e = side.find("error"); e != side.end() && e->is_string()) error = e->get<std::string>();
  return "failed (" + error + ")";
}

// Meant for counts, where null becomes "-". A signed value such as a delta gives "-" as well.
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
    // Cleared only after a text was written, so skipped elements leave no stray separator: [1,
    // "a", "b"] gives "a, b".
    first = false;
  }
  return out;
}

}  // namespace sorbel
