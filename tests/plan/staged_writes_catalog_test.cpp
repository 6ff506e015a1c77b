// Every component of the catalog through the node compiler, in the property forms the reach walk
// builds: a SQL stage whose COPY writes a local file it declares writing names that file as its
// local target, so that the run writes it through a partial file beside it, synced in steps while
// DuckDB writes it and synced whole before the rename that names it (files_written_for_targets,
// PartialFile::publish). A new sink whose file the run would write in place fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/exec/duckdb/sink_partials.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "tests/plan/catalog_walk.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

using catalog_walk::base_props;
using catalog_walk::walk_node;

TEST(StagedWritesCatalog, EveryLocalFileACopyWritesGoesThroughAPartialFile) {
  const testing_util::NoExtensionsDuckdb duckdb("staged-writes-catalog");
  const catalog_walk::WalkFolder work(duckdb.folder() / "work");
  for (const char* name : {"filler.csv", "a"}) std::ofstream(name) << "a,b\n1,2\n";

  static const NodeInputs kWired{{"main", {"up"}}, {"lookup", {"lk"}}};
  std::vector<std::string> failures;
  std::set<std::string> staged;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.availability != "available" || !compiles_in_this_build(entry.component)) continue;
    for (const bool typed : {false, true})
      for (const std::string& probed : {std::string(), std::string("path")}) {
        Json props = base_props(entry);
        props["retryAttempts"] = 1;
        if (!probed.empty()) props[probed] = "written.out";
        auto stage = compile_node_stage(walk_node(entry.component, props, typed), entry.component, kWired,
                                        {{"n1", 1}}, {}, {"a", "b"});
        if (!stage || stage->native) continue;
        const std::string where =
            fmt::format("{} ({}typed{})", entry.component, typed ? "" : "un", probed.empty() ? "" : ", path given");
        for (const LocalReach& local : stage->reach.local) {
          if (local.access != ReachAccess::Write) continue;
          // A COPY of the stage's SQL writes this file (and not a folder a writer fills by
          // itself, which the stage names otherwise).
          if (!retarget_copy_sql(stage->sql, local.path, "elsewhere")) continue;
          if (stage->local_target != local.path && !(stage->sink && stage->sink->target && stage->sink->path)) {
            failures.push_back(fmt::format("{}: its COPY writes {} in place, through no partial file: {}", where,
                                           local.path, stage->sql));
            continue;
          }
          staged.insert(entry.component);
          // The file the run syncs while DuckDB writes it is the one it then publishes.
          std::vector<std::filesystem::path> files = files_written_for_targets({&*stage}, {});
          if (stage->sink && stage->sink->target && stage->sink->path && files.empty())
            failures.push_back(fmt::format("{}: its staged target is not among the files synced as written", where));
        }
      }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  for (const char* component : {"snk.csv", "snk.parquet", "snk.jsonl", "snk.json"})
    EXPECT_TRUE(staged.contains(component)) << component << " was found writing no local file";
}

}  // namespace
}  // namespace sorbel
