// Every sink of the catalog, in every write mode the catalog lists for it, through the node
// compiler: its stage declares what keeps the values it writes the rows' own (value_guard.h): the
// write check against the target's columns, a target made from the rows' own types, rows sent as
// exact JSON; and an upsert or a merge the one key rule over its keys. A sink none of them covers
// declares why, in one of the few reasons this walk accepts. A new sink, or a new mode of an old
// one, that declares nothing fails here, naming the component and the mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "engine/readers/sink_write_modes.h"
#include "tests/plan/catalog_walk.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

// The reasons a sink may give for writing without a guard. Each is a kind of peer, not a sink:
// adding one here is a decision to review.
const std::set<std::string>& accepted_guard_reasons() {
  static const std::set<std::string> reasons = {
      "the target's column types are not read before the write, so no value is checked against them",
      "the file's format holds fewer types than the rows, and its own writer converts the values",
      "the target's columns have type affinities rather than types: only the digits a REAL would drop and NaN are "
      "refused",
  };
  return reasons;
}

// The sinks that may leave an upsert's keys to the service they write to (kPeerKeyRule).
const std::set<std::string>& peer_key_sinks() {
  static const std::set<std::string> sinks = {"snk.salesforce", "snk.salesforce.bulk"};
  return sinks;
}

// Settings a sink needs before it compiles at all in the walk, by component.
Json guard_walk_props(const CatalogEntry& entry, const std::string& mode) {
  Json props = catalog_walk::base_props(entry);
  props["path"] = "guard_walk_out";
  if (!mode.empty()) {
    // The mode goes under the property the sink chooses its writes by ("operation" for Salesforce).
    std::string key = "mode";
    for (const SinkWriteModes& row : all_sink_write_modes()) {
      if (row.component == entry.component) {
        key = std::string(row.key);
        break;
      }
    }
    props[key] = mode;
  }
  props["conflictColumns"] = Json::array({"a"});
  // The settings without which these refuse to compile at all.
  static const Json kNeeds = Json::parse(R"({
    "snk.huggingface": {"repo": "user/dataset"},
    "snk.snowflake": {"pat": "walk"},
    "snk.salesforce": {"instanceUrl": "http://127.0.0.1:9", "accessToken": "walk", "externalIdField": "a"},
    "snk.salesforce.bulk": {"instanceUrl": "http://127.0.0.1:9", "accessToken": "walk", "externalIdField": "a"},
    "snk.sharepoint": {"listName": "l", "folderUrl": "http://127.0.0.1:9/f", "fileName": "f.csv"},
    "snk.neo4j": {"label": "L"}
  })");
  if (auto more = kNeeds.find(entry.component); more != kNeeds.end()) props.update(*more);
  return props;
}

bool keyed_mode(const std::string& mode) { return mode == "upsert" || mode == "merge"; }

TEST(ValueGuardCatalog, EverySinkAndModeDeclaresWhatGuardsItsValues) {
  const testing_util::NoExtensionsDuckdb duckdb("guard-catalog");
  static const NodeInputs kWired{{"main", {"up"}}};
  std::vector<std::string> failures;
  std::set<std::string> reasons_used;
  std::size_t walked = 0;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.kind != "sink" || entry.availability != "available" || !compiles_in_this_build(entry.component)) continue;
    std::vector<std::string> modes = entry.writeModes;
    if (modes.empty()) modes.push_back("");
    for (const std::string& mode : modes) {
      const std::string where = mode.empty() ? entry.component : fmt::format("{} (mode {})", entry.component, mode);
      auto stage = compile_node_stage(catalog_walk::walk_node(entry.component, guard_walk_props(entry, mode), false),
                                      entry.component, kWired, {{"n1", 1}}, {}, {"a", "b"});
      if (!stage) {
        failures.push_back(fmt::format("{}: does not compile in the walk: {}", where, stage.error().message()));
        continue;
      }
      ++walked;
      const std::vector<GuardDeclaration>& guards = stage->guards;
      auto has = [&](ValueGuard g) {
        return std::any_of(guards.begin(), guards.end(), [&](const GuardDeclaration& d) { return d.guard == g; });
      };
      const bool guarded = has(ValueGuard::ColumnsChecked) || has(ValueGuard::CreatedFromRows) || has(ValueGuard::ExactJson);
      bool reasoned = false;
      bool key_rule_of_peer = false;
      for (const GuardDeclaration& d : guards) {
        if (d.guard != ValueGuard::Reason) continue;
        if (d.reason == kPeerKeyRule) {
          // Only a keyed mode may leave its keys to the service, and it says nothing of values.
          key_rule_of_peer = true;
          if (!keyed_mode(mode)) failures.push_back(fmt::format("{}: leaves keys to the service in a mode without keys", where));
          continue;
        }
        if (accepted_guard_reasons().contains(d.reason)) {
          reasoned = true;
          reasons_used.insert(d.reason);
        } else {
          failures.push_back(fmt::format("{}: declares the reason \"{}\", which is not one the walk accepts", where, d.reason));
        }
      }
      if (!guarded && !reasoned) failures.push_back(fmt::format("{}: the stage declares no guard of its values", where));
      if (keyed_mode(mode) && !has(ValueGuard::KeyRule) && !(key_rule_of_peer && peer_key_sinks().contains(entry.component)))
        failures.push_back(fmt::format("{}: writes by key without the key rule", where));
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  for (const std::string& r : accepted_guard_reasons())
    if (!reasons_used.contains(r)) ADD_FAILURE() << "\"" << r << "\" is an accepted reason no sink gives";
  EXPECT_GT(walked, 50u);
}

}  // namespace
}  // namespace sorbel
