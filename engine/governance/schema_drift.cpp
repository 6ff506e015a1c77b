/*
 * Compares the declared columns of source nodes with the columns a probe reports, and gathers the
 * results into one report. The comparison knows the probe only as a function, so it can run
 * without an engine context; the second entry point supplies one backed by autodetection. That
 * probe masks its errors before handing them over, because their text ends up in the report. A
 * source that cannot be compared gets an entry with a note, and the loop moves on to the next.
 */
#include "engine/governance/schema_drift.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/exec/engine_context.h"
#include "engine/exec/masking/masking.h"
#include "engine/exec/masking/secret_masks.h"
#include "engine/readers/cloud_secrets.h"
#include "engine/sqltools/schema_detect.h"

namespace sorbel {

namespace {

// Every source raises exactly one of checked, not_introspectable, unreadable and no_schema.
// Drifted is a subset of checked, and breaking a subset of drifted.
struct DriftCounters {
  std::uint64_t checked = 0, drifted = 0, breaking = 0, not_introspectable = 0, unreadable = 0,
                no_schema = 0;
};

Json drift_source_head(const PipelineNode& node, const std::string& component_id) {
  Json entry = Json::object();
  entry["nodeId"] = node.id;
  entry["label"] = node.data.label;
  entry["componentId"] = component_id;
  return entry;
}

// These entries have no "breaking" member or column lists, so a reader has to look at "status"
// first.
Json drift_uncompared_entry(const PipelineNode& node, const std::string& component_id,
                      const char* status, std::string note) {
  Json entry = drift_source_head(node, component_id);
  entry["status"] = status;
  entry["note"] = std::move(note);
  return entry;
}

// Declared id and amount against live id, amount of another type and note give amount in
// typeChanges and note in addedColumns: a breaking drift. Without the type change it would be
// drift only.
Json drift_compared_entry(const PipelineNode& node, const std::string& component_id,
                    const std::vector<Column>& declared, const std::vector<Column>& live,
                    DriftCounters& counters) {
  // A name listed twice by the source: the later column is the one compared.
  std::unordered_map<std::string, const Column*> live_by_name;
  // The map points into `live`, which must not change while the map is in use.
  for (const Column& c : live) live_by_name[c.name] = &c;
  // Serves as a set; the stored value is never read.
  std::unordered_map<std::string, bool> declared_names;
  Json missing = Json::array(), added = Json::array(), type_changes = Json::array();
  for (const Column& d : declared) {
    declared_names[d.name] = true;
    auto it = live_by_name.find(d.name);
    if (it == live_by_name.end()) {
      missing.push_back(d.name);
    } else if (it->second->type != d.type || (d.decimal && column_type_text(*it->second) != column_type_text(d))) {
      Json change = Json::object();
      change["column"] = d.name;
      change["declared"] = column_type_text(d);
      change["live"] = column_type_text(*it->second);
      type_changes.push_back(std::move(change));
    }
  }
  for (const Column& l : live)
    if (!declared_names.contains(l.name)) added.push_back(l.name);

  const bool breaking = !missing.empty() || !type_changes.empty();
  const bool drift = breaking || !added.empty();
  ++counters.checked;
  if (drift) ++counters.drifted;
  if (breaking) ++counters.breaking;

  Json entry = drift_source_head(node, component_id);
  entry["status"] = drift ? "drift" : "match";
  entry["breaking"] = breaking;
  entry["missingColumns"] = std::move(missing);
  entry["addedColumns"] = std::move(added);
  entry["typeChanges"] = std::move(type_changes);
  return entry;
}

// Rebuilds the error with its kind kept, since the caller tells Unsupported apart from the rest by
// kind. A cancelled error takes no text.
EngineError drift_masked_error(const EngineError& e,
                               const std::vector<std::pair<std::string, std::string>>& masks) {
  std::string text = mask_secret_text(e.message(), masks);
  switch (e.kind()) {
    case ErrorKind::Config: return EngineError::config(std::move(text));
    case ErrorKind::Unsupported: return EngineError::unsupported(std::move(text));
    case ErrorKind::Query: return EngineError::query(std::move(text));
    case ErrorKind::Cancelled: return EngineError::cancelled();
    case ErrorKind::Other: break;
  }
  return EngineError::other(std::move(text));
}

}  // namespace

Json detect_schema_drift_with(const SourceSchemaProbe& probe,
                              const std::vector<PipelineNode>& nodes) {
  DriftCounters counters;
  Json sources = Json::array();
  for (const PipelineNode& node : nodes) {
    const std::string component_id = node.data.componentId.value_or("");
    if (!component_id.starts_with("src.")) continue;
    if (!node.data.schema || node.data.schema->empty()) {
      ++counters.no_schema;
      sources.push_back(drift_uncompared_entry(
          node, component_id, "no_declared_schema",
          "no declared schema to compare against (run Autodetect to capture one)"));
      continue;
    }
    // Four is the length of "src.", which the check above has ensured is there.
    const std::string kind = storage_provider_kind(std::string_view(component_id).substr(4));
    const Json properties = node.data.properties ? node.data.properties->get() : Json();
    auto live = probe(kind, properties);
    // Unsupported means the source type cannot be described at all. Every other kind of error,
    // cancellation included, is reported as unreadable.
    if (!live && live.error().kind() == ErrorKind::Unsupported) {
      ++counters.not_introspectable;
      sources.push_back(drift_uncompared_entry(
          node, component_id, "not_introspectable",
          "live schema introspection is not available for this source type"));
    } else if (!live) {
      ++counters.unreadable;
      sources.push_back(drift_uncompared_entry(node, component_id, "unreadable",
                                         "could not read the source: " + live.error().display()));
    } else {
      sources.push_back(drift_compared_entry(node, component_id, *node.data.schema, *live, counters));
    }
  }

  // "ok" says that the report was made, not that every source was read; unreadable sources show
  // only in their entries and in the summary, and do not set hasDrift.
  Json report = Json::object();
  report["ok"] = true;
  report["hasDrift"] = counters.drifted > 0;
  report["hasBreaking"] = counters.breaking > 0;
  report["sources"] = std::move(sources);
  Json summary = Json::object();
  summary["sourcesChecked"] = counters.checked;
  summary["sourcesWithDrift"] = counters.drifted;
  summary["breakingSources"] = counters.breaking;
  summary["notIntrospectable"] = counters.not_introspectable;
  summary["unreadable"] = counters.unreadable;
  summary["noDeclaredSchema"] = counters.no_schema;
  report["summary"] = std::move(summary);
  return report;
}

Json detect_schema_drift(const EngineContext& ctx, const std::vector<PipelineNode>& nodes) {
  // A probe's error may quote the statement it ran, credentials included: the report shows it
  // with the pipeline's secrets masked as a run's texts are.
  auto masks = secret_mask_pairs(load_repository_contexts(run_workspace(), nodes));
  // Bundle secrets come from the context, not from the nodes, so they have to be added separately.
  masks.insert(masks.end(), ctx.bundle_secret_masks.begin(), ctx.bundle_secret_masks.end());
  // Longer values go first so that one containing another is replaced whole. With "abcd" replaced
  // before "abcdef", the "ef" would stay in the text. Equal lengths keep their order.
  std::stable_sort(masks.begin(), masks.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // The probe's sample rows are dropped unread.
  SourceSchemaProbe probe = [&ctx, &masks](std::string_view kind,
                                           const Json& properties) -> Result<std::vector<Column>> {
    auto described = autodetect_source_schema(ctx, kind, properties);
    if (!described) return std::unexpected(drift_masked_error(described.error(), masks));
    return std::move(described->columns);
  };
  // The probe holds references to `ctx` and `masks`, which is sound because it is used only during
  // this call.
  return detect_schema_drift_with(probe, nodes);
}

}  // namespace sorbel
