#include "engine/exec/properties/lint.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/engine_settings.h"
#include "engine/error.h"
#include "engine/exec/properties/values.h"
#include "engine/doc/catalog.h"
#include "engine/readers/catalog_entries.h"
#include "engine/readers/remote_location.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/plan/layers/database_layer_compiler.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

// Keys the engine itself reads on every node, so no manifest needs to list them.
// connectionRef and transportRef name connection files, merged into any node that has them.
constexpr std::array<std::string_view, 12> kEngineProperties = {
    "materialize",   "materializePath", "cache",           "retryAttempts", "retryBackoffMs",
    "memoryLimitMb", "continueOnFailure", "logRowCount",   "sqlOverride",   "contracts",
    "connectionRef", "transportRef"};

struct ExtraKey {
  std::string_view component, key;
};
// Keys component code reads that the manifests do not list.
constexpr std::array<ExtraKey, 5> kExtraKnownProperties = {{
    {"xf.groupby", "materialize"},
    {"code.sql", "materialize"},
    {"xf.sort", "sortColumn"},  // the legacy single-key form
    {"xf.sort", "direction"},
    {"xf.sort", "nullsLast"},
}};

struct OldName {
  std::string_view component, old_key, new_key;
};
constexpr std::array<OldName, 1> kOldPropertyNames = {{{"snk.csv", "hasHeader", "writeHeader"}}};

std::set<std::string> keys_of_entry(const CatalogEntry& entry) {
  std::set<std::string> keys(entry.properties.begin(), entry.properties.end());
  // What the engine's own database layer reads, which the manifests do not all list.
  for (std::string_view key : database_layer_property_keys(entry.component)) keys.emplace(key);
  for (const auto& extra : kExtraKnownProperties)
    if (extra.component == entry.component) keys.emplace(extra.key);
  for (const auto& old : kOldPropertyNames)
    if (old.component == entry.component) keys.emplace(old.old_key);
  return keys;
}

// Components a builder compiles without a catalog entry are checked from what the builder
// reads, so that they are not reported as unknown to the catalog.
std::set<std::string> keys_of_fields(const std::vector<CatalogField>& fields) {
  std::set<std::string> keys;
  for (const CatalogField& f : fields) keys.insert(f.key);
  return keys;
}

// Built from the catalog's lean capability view: the full JSON tree of the catalog costs
// several times more to parse.
std::map<std::string, std::set<std::string>> build_index() {
  std::map<std::string, std::set<std::string>> index;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.component.empty()) continue;
    index[entry.component] = keys_of_entry(entry);
  }
  for (const auto& [id, fields] : builder_described_components()) index.emplace(id, keys_of_fields(fields));
  return index;
}

// The keys of one component, as catalog_property_index() holds them, from that component's
// entry alone: every run lints its nodes, and a run needs only its own components.
std::optional<std::set<std::string>> component_property_keys(std::string_view component_id) {
  if (const CatalogEntry* entry = find_catalog_entry(component_id)) return keys_of_entry(*entry);
  const auto& described = builder_described_components();
  if (auto it = described.find(std::string(component_id)); it != described.end())
    return keys_of_fields(it->second);
  return std::nullopt;
}

std::string ascii_lower_trim(std::string_view s) { return ascii_lower(trim_view(s)); }

// Keys the catalog's components spell two ways for one thing ("tableName" on most table nodes,
// "table" on others): a node given one form that reads only the other is pointed to it, however
// far apart the two are to type.
constexpr std::pair<std::string_view, std::string_view> kKeySynonyms[] = {
    {"tablename", "table"}, {"schemaname", "schema"}};

std::optional<std::string> suggest(const std::string& key, const std::set<std::string>& known) {
  const std::string lowered = ascii_lower(key);
  for (const auto& [one, other] : kKeySynonyms) {
    const std::string_view wanted = lowered == one ? other : lowered == other ? one : std::string_view();
    if (wanted.empty()) continue;
    for (const std::string& candidate : known)
      if (ascii_lower(candidate) == wanted) return candidate;
  }
  return closest_name(key, std::vector<std::string>(known.begin(), known.end()));
}

bool is_set_operation(std::string_view id) {
  return id == "xf.union" || id == "xf.unionall" || id == "xf.intersect" || id == "xf.except";
}

}  // namespace

std::vector<std::string_view> engine_property_keys() {
  return {kEngineProperties.begin(), kEngineProperties.end()};
}

const std::map<std::string, std::set<std::string>>& catalog_property_index() {
  static const auto index = build_index();
  return index;
}

std::vector<Finding> lint_component_props(const std::vector<PipelineNode>& nodes) {
  std::vector<Finding> findings;
  for (const auto& node : nodes) {
    if (!node.data.componentId) continue;
    if (!node.data.properties || !(*node.data.properties)->is_object()) continue;
    const std::string& cid = *node.data.componentId;
    const Json& props = **node.data.properties;
    const std::optional<std::set<std::string>> known = component_property_keys(cid);
    if (!known) {
      findings.push_back({"component_not_in_catalog", node.id, cid, std::nullopt, std::nullopt,
                          fmt::format("{} is not in the exported catalog, so its properties "
                                      "cannot be checked. The engine may still accept it.",
                                      cid),
                          false});
      continue;
    }
    if (is_set_operation(cid)) {
      auto m = json_get_string(props, "matchBy");
      if (m && ascii_lower_trim(*m) == "position") {
        findings.push_back(
            {"behaviour_changed", node.id, cid, std::string("matchBy"), std::nullopt,
             fmt::format("{} now matches columns by position, as this node asks. Until recently "
                         "the setting was accepted and ignored, and the columns were matched by "
                         "name - so this node's output may differ from its last run. Set matchBy "
                         "to name to keep the old result.",
                         cid),
             false});
      }
    }
    const std::span<const std::string_view> remote_access = remote_access_property_keys(cid, props);
    for (const auto& [key, _] : props.items()) {
      if (std::find(kEngineProperties.begin(), kEngineProperties.end(), key) !=
          kEngineProperties.end())
        continue;
      // The store's keys of a file node on a remote location are read by the run, from the
      // node or from the connection file it names.
      if (std::find(remote_access.begin(), remote_access.end(), key) != remote_access.end()) continue;
      auto old = std::find_if(kOldPropertyNames.begin(), kOldPropertyNames.end(),
                              [&](const OldName& o) { return o.component == cid && o.old_key == key; });
      if (old != kOldPropertyNames.end()) {
        findings.push_back({"deprecated_component_property", node.id, cid, key,
                            std::string(old->new_key),
                            fmt::format("{} still reads {}, but it is now called {}. "
                                        "`sorbel-runner migrate` renames it.",
                                        cid, key, old->new_key),
                            false});
        continue;
      }
      if (key.starts_with("x-")) continue;
      if (known->contains(key)) continue;
      if (sink_write_mode_key(cid, key)) continue;
      // A misspelt engine-wide key ("materialise") is as likely as a misspelt component key.
      std::set<std::string> candidates = *known;
      candidates.insert(kEngineProperties.begin(), kEngineProperties.end());
      auto suggestion = suggest(key, candidates);
      std::string message =
          suggestion ? fmt::format("{} does not read {}. Did you mean {}?", cid, key, *suggestion)
                     : fmt::format("{} does not read {}, so setting it changes nothing", cid, key);
      findings.push_back({"unknown_component_property", node.id, cid, key, suggestion,
                          std::move(message), true});
    }
  }
  return findings;
}

bool strict_properties_enabled() {
  return current_engine_settings().strict_properties;
}

std::string finding_subject(const Finding& f) {
  return node_display_name(f.label == f.node ? std::string() : f.label, f.component, f.node);
}

Json finding_to_json(const Finding& f) {
  Json j = Json::object();
  j["code"] = f.code;
  j["node"] = f.node;
  if (!f.label.empty() && f.label != f.node) j["label"] = f.label;
  j["component"] = f.component;
  if (f.property) j["property"] = *f.property;
  if (f.suggestion) j["suggestion"] = *f.suggestion;
  j["message"] = f.message;
  j["fails"] = f.fails;
  return j;
}

std::vector<Finding> lint_pipeline_properties(const std::vector<PipelineNode>& nodes) {
  std::vector<Finding> findings = lint_component_props(nodes);
  std::vector<Finding> values = check_property_values(nodes);
  findings.insert(findings.end(), std::make_move_iterator(values.begin()),
                  std::make_move_iterator(values.end()));
  std::map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < nodes.size(); ++i) position.emplace(nodes[i].id, i);
  std::stable_sort(findings.begin(), findings.end(), [&](const Finding& a, const Finding& b) {
    return position[a.node] < position[b.node];
  });
  for (Finding& f : findings)
    if (auto at = position.find(f.node); at != position.end()) f.label = nodes[at->second].data.label;
  return findings;
}

std::optional<std::string> run_property_lint(const std::vector<PipelineNode>& nodes,
                                             const EventCallback& on_event) {
  std::vector<Finding> failing;
  for (auto& f : lint_component_props(nodes))
    if (f.fails) failing.push_back(std::move(f));
  const std::vector<Finding> values = check_property_values(nodes);
  std::string text;
  if (!failing.empty() && strict_properties_enabled()) {
    for (const auto& f : failing) {
      if (!text.empty()) text += "; ";
      text += fmt::format("{}: {}", f.node, f.message);
    }
  } else if (on_event) {
    for (const auto& f : failing) on_event(LogMessage{f.node, "warn", f.message});
  }
  // A value the node's component does not take changes what the node does without failing it,
  // so it stops the run whatever the strict switch says.
  if (!values.empty()) {
    if (!text.empty()) text += "; ";
    text += EngineError::config(property_value_failure_text(nodes, values)).display();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace sorbel
