// Every component of the catalog, each with a path in an object store and the store's keys (as a
// connection file gives them): where the compiled stage reads or writes that location and carries
// the keys (in its SQL or settings, or as the credential it declares for the store's host), the
// property check counts them as read. A file component that reaches a store through its path,
// and whose keys the check would call dead, fails here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog_fields.h"
#include "engine/exec/properties/lint.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "engine/readers/remote_location.h"
#include "tests/plan/catalog_walk.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

struct StoreProbe {
  const char* location;
  const char* keys;  // the members a connection file of that store gives a file node
};

constexpr StoreProbe kStoreProbes[] = {
    {"s3://fence-store-probe/k.parquet",
     R"({"accessKey": "AKPROBE7", "secretKey": "SKPROBE7", "region": "eu-probe-7", "endpoint": "http://127.0.0.1:9",
         "urlStyle": "path", "useSsl": false})"},
    {"az://fence-store-probe/k.parquet",
     R"({"accountName": "acctprobe7", "sasToken": "sv=probe7", "endpoint": "http://127.0.0.1:9"})"},
};

bool reaches_store_probe(const StageReach& reach) {
  for (const ObjectReach& o : reach.objects)
    if (o.url.find("fence-store-probe") != std::string::npos) return true;
  return false;
}

TEST(RemoteAccessCatalog, TheStoreKeysOfAPathTheStageReachesAreNeverDead) {
  const testing_util::NoExtensionsDuckdb duckdb("remote-access-catalog");
  static const NodeInputs kWired{{"main", {"up"}}};
  std::vector<std::string> failures;
  std::size_t reached = 0;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.availability != "available" || !compiles_in_this_build(entry.component)) continue;
    const bool has_path = std::any_of(entry.fields.begin(), entry.fields.end(),
                                      [](const CatalogField& f) { return f.key == "path"; });
    // The file nodes, whose location is their path: the storage nodes (src.s3, ...) name their
    // store by their kind, and one pointed at another store's location is not judged here.
    if (!has_path || !is_path_file_component(entry.component)) continue;
    for (const StoreProbe& probe : kStoreProbes) {
      Json props = catalog_walk::base_props(entry);
      props["path"] = probe.location;
      props.update(Json::parse(probe.keys));
      const PipelineNode node = catalog_walk::walk_node(entry.component, props, false);
      auto stage = compile_node_stage(node, entry.component, kWired, {{"n1", 1}}, {}, {"a", "b"});
      if (!stage || !reaches_store_probe(stage->reach)) continue;
      ++reached;
      // What the stage carries of the node's keys: its SQL, its native settings, and the
      // credentials it declares sending to the store's host.
      std::string carried = stage->sql + (stage->native ? stage->native->settings.get().dump() : std::string());
      for (const HostReach& h : stage->reach.hosts)
        if (h.credential.find("accessKey") != std::string::npos || h.credential.find("sasToken") != std::string::npos)
          carried += " AKPROBE7 SKPROBE7 acctprobe7 sv=probe7";
      const Json keys = Json::parse(probe.keys);
      for (const Finding& f : lint_component_props({node})) {
        if (f.code != "unknown_component_property" || !f.property || !keys.contains(*f.property)) continue;
        // A value of its own that the stage carries is read (urlStyle's and useSsl's words stand
        // in stages for other reasons, so they are not probed this way).
        const Json& value = keys.at(*f.property);
        if (!value.is_string() || value.get<std::string>().find("probe7") == std::string::npos) continue;
        if (carried.find(value.get<std::string>()) != std::string::npos)
          failures.push_back(fmt::format("{} on {}: the stage reads {}, and the check says: {}", entry.component,
                                         probe.location, *f.property, f.message));
      }
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // The file sources and sinks on both stores, at least.
  EXPECT_GE(reached, 20u);
}

}  // namespace
}  // namespace sorbel
