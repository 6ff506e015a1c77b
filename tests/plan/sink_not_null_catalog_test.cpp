// Every sink of the catalog, compiled with a column declared nullable: false: its stage holds
// the guard that fails the write on a NULL there before anything is written (in its SQL, in the
// settings the run loop checks before a native sink's executor, or in its own dead-letter split).
// A new sink whose stage writes such a NULL fails here, naming it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog_fields.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "tests/plan/catalog_walk.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

Json not_null_walk_props(const CatalogEntry& entry) {
  Json props{{"tableName", "t"}, {"table", "t"}, {"host", "127.0.0.1"}, {"database", "db"}, {"path", "nn_walk.out"}};
  return catalog_walk::with_required(entry, std::move(props));
}

TEST(SinkNotNullCatalog, EverySinkGuardsTheColumnsDeclaredNotNullable) {
  const testing_util::NoExtensionsDuckdb duckdb("sink-not-null-catalog");
  constexpr std::string_view kGuard = "is declared not nullable";
  std::vector<std::string> failures;
  std::size_t compiled = 0;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (!entry.component.starts_with("snk.") || entry.availability != "available" ||
        !compiles_in_this_build(entry.component))
      continue;
    PipelineNode node;
    node.id = "n1";
    node.data.label = "Load";
    node.data.componentId = entry.component;
    node.data.properties = JsonValue(not_null_walk_props(entry));
    Column a{"a", ColumnType::Int64};
    a.nullable = false;
    node.data.schema = std::vector<Column>{a};
    auto stage = compile_node_stage(node, entry.component, NodeInputs{{"main", {"up"}}}, {{"n1", 1}}, {}, {"a"});
    if (!stage) continue;
    ++compiled;
    const bool in_sql = stage->sql.find(kGuard) != std::string::npos;
    bool in_settings = false;
    if (stage->native) {
      const Json& s = stage->native->settings.get();
      for (const char* key : {"declared_not_null_sql", "dead_letter_sql"})
        if (s.contains(key) && s[key].is_string() && s[key].get<std::string>().find(kGuard) != std::string::npos)
          in_settings = true;
    }
    if (!in_sql && !in_settings)
      failures.push_back(fmt::format("{}: its stage writes a NULL into a column declared not nullable", entry.component));
  }
  EXPECT_GT(compiled, 60u) << "the walk compiled too few sinks to say anything";
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace sorbel
