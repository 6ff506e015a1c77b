// Every sink of the catalog, every write mode its form offers and one it does not, through the
// node compiler: the compiled stage does the mode (sink_write_modes.h lists it) or the node is
// refused before any stage, naming the node, the mode and the modes the sink does. A new sink, or
// a new option of an old one, that is neither listed nor refused fails here, naming both.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog_fields.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "engine/readers/sink_write_modes.h"
#include "tests/plan/catalog_walk.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

constexpr std::string_view kModeKeys[] = {"mode", "writeMode", "operation"};

PipelineNode modes_walk_node(const std::string& component, Json props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "Load";
  n.data.componentId = component;
  n.data.properties = JsonValue(std::move(props));
  n.data.schema = std::vector<Column>{Column{"a", ColumnType::Int64}};
  return n;
}

// Settings most sinks need to compile past their own checks, each required field filled, and
// what a few sinks need besides before they read their mode.
struct ModesWalkExtra {
  std::string_view component, props;
};
constexpr ModesWalkExtra kModesWalkExtras[] = {
    {"snk.snowflake", R"({"account": "xy12345", "pat": "p"})"},
    {"snk.salesforce", R"({"instanceUrl": "https://127.0.0.1:9", "accessToken": "t", "object": "Account"})"},
    {"snk.salesforce.bulk", R"({"instanceUrl": "https://127.0.0.1:9", "accessToken": "t", "object": "Account"})"},
};

Json modes_walk_props(const CatalogEntry& entry) {
  Json props{{"tableName", "t"}, {"table", "t"}, {"host", "127.0.0.1"}, {"database", "db"},
             {"path", "modes_walk.out"}, {"conflictColumns", Json::array({"a"})}, {"keyColumns", Json::array({"a"})}};
  for (const ModesWalkExtra& extra : kModesWalkExtras)
    if (extra.component == entry.component) props.update(Json::parse(extra.props));
  return catalog_walk::with_required(entry, std::move(props));
}

bool is_mode_done(const SinkWriteModes* row, const std::string& mode) {
  if (row == nullptr) return false;
  for (std::string_view m : row->modes)
    if (m == mode) return true;
  return false;
}

struct ModeCompile {
  Result<PlanStage> stage;
  bool refused_mode = false;
  bool generic = false;  // refused by sink_write_mode_refusal
};

ModeCompile compile_with_mode(const CatalogEntry& entry, std::string_view key, const std::string& mode) {
  static const NodeInputs kWired{{"main", {"up"}}};
  Json props = modes_walk_props(entry);
  props[std::string(key)] = mode;
  ModeCompile out{compile_node_stage(modes_walk_node(entry.component, props), entry.component, kWired, {{"n1", 1}}, {},
                                     {"a"}),
                  false, false};
  // Refused for its mode: by the one check ("is not a mode ... writes in"), or by the sink's own
  // compile in its own words, which name the mode.
  out.refused_mode = !out.stage && (out.stage.error().message().find("is not a mode") != std::string::npos ||
                                    out.stage.error().message().find("'" + mode + "'") != std::string::npos ||
                                    out.stage.error().message().find("\"" + mode + "\"") != std::string::npos);
  out.generic = !out.stage && out.stage.error().message().find("is not a mode") != std::string::npos;
  return out;
}

TEST(SinkModesCatalog, EveryOfferedModeIsDoneOrRefusedBeforeTheFirstStage) {
  const testing_util::NoExtensionsDuckdb duckdb("sink-modes-catalog");
  std::vector<std::string> failures;
  std::set<std::pair<std::string, std::string>> walked;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (!entry.component.starts_with("snk.") || entry.availability != "available" ||
        !compiles_in_this_build(entry.component))
      continue;
    // The mode fields the form offers, and the rows the table keeps for this sink besides them.
    std::vector<std::pair<std::string, std::vector<std::string>>> probes;
    for (const CatalogField& field : entry.fields)
      for (std::string_view key : kModeKeys)
        if (field.key == key && field.kind == FieldKind::Select && !field.options.empty())
          probes.emplace_back(field.key, field.options);
    for (const SinkWriteModes& row : all_sink_write_modes()) {
      if (row.component != entry.component) continue;
      bool offered = false;
      for (auto& [key, options] : probes) offered = offered || key == row.key;
      if (!offered) probes.emplace_back(std::string(row.key), std::vector<std::string>(row.modes.begin(), row.modes.end()));
    }
    for (const auto& [key, options] : probes) {
      walked.emplace(entry.component, key);
      const SinkWriteModes* row = sink_write_modes(entry.component, key);
      if (row == nullptr)
        failures.push_back(fmt::format("{}: offers {} {} and lists none of its modes in sink_write_modes", entry.component,
                                       key, fmt::join(options, "/")));
      std::vector<std::pair<std::string, std::string>> sql_of_done;
      for (const std::string& mode : options) {
        ModeCompile c = compile_with_mode(entry, key, mode);
        if (is_mode_done(row, mode)) {
          if (c.refused_mode)
            failures.push_back(fmt::format("{}: {} {} is listed as done and refused: {}", entry.component, key, mode,
                                           c.stage.error().message()));
          else if (c.stage && !c.stage->native)
            sql_of_done.emplace_back(mode, c.stage->sql);
          continue;
        }
        if (!c.refused_mode) {
          failures.push_back(fmt::format("{}: {} {} is neither done nor refused ({})", entry.component, key, mode,
                                         c.stage ? "it compiles" : c.stage.error().message()));
          continue;
        }
        // The sink's own refusal keeps its words; the one check's names the node, the mode and
        // the modes done.
        if (!c.generic) continue;
        const std::string& message = c.stage.error().message();
        for (const std::string& piece :
             {std::string("Load (") + entry.component + " / n1)", fmt::format("\"{}\"", mode),
              row == nullptr ? std::string() : fmt::format("{}", fmt::join(row->modes, ", "))})
          if (message.find(piece) == std::string::npos)
            failures.push_back(fmt::format("{}: the refusal of {} {} does not name {}: {}", entry.component, key, mode,
                                           piece, message));
      }
      // A mode the sink does is read: two listed modes of a SQL stage write different SQL.
      for (size_t i = 0; i < sql_of_done.size(); ++i)
        for (size_t j = i + 1; j < sql_of_done.size(); ++j)
          if (sql_of_done[i].second == sql_of_done[j].second)
            failures.push_back(fmt::format("{}: {} {} and {} compile to the same SQL", entry.component, key,
                                           sql_of_done[i].first, sql_of_done[j].first));
      if (row == nullptr) continue;
      for (std::string_view word : row->also)
        if (ModeCompile c = compile_with_mode(entry, key, std::string(word)); c.refused_mode)
          failures.push_back(fmt::format("{}: {} {} is listed as read and refused: {}", entry.component, key, word,
                                         c.stage.error().message()));
      if (ModeCompile c = compile_with_mode(entry, key, "sideways"); !c.refused_mode)
        failures.push_back(fmt::format("{}: {} sideways, a mode it does not do, is not refused ({})", entry.component, key,
                                       c.stage ? "it compiles" : c.stage.error().message()));
      // What the table says a sink does, its form offers where it has the field.
      for (const CatalogField& field : entry.fields)
        if (field.key == key && field.kind == FieldKind::Select && !field.allow_custom)
          for (std::string_view m : row->modes)
            if (std::find(field.options.begin(), field.options.end(), std::string(m)) == field.options.end())
              failures.push_back(fmt::format("{}: {} {} is listed as done, and the form does not offer it",
                                             entry.component, key, m));
    }
  }
  // A row of a sink the catalog does not have, or one the walk never reached, says nothing true.
  for (const SinkWriteModes& row : all_sink_write_modes())
    if (!walked.contains({std::string(row.component), std::string(row.key)}))
      failures.push_back(fmt::format("{}: {} is listed in sink_write_modes and no catalog sink has it", row.component,
                                     row.key));
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// The capability entries show what the stages do: snk.delta appends only, snk.oracle has no
// overwrite, and a sink of many modes shows them all.
TEST(SinkModesCatalog, CapabilityEntriesShowTheModesDone) {
  struct Case {
    std::string_view component;
    std::vector<std::string> modes;
  };
  const Case cases[] = {
      {"snk.delta", {"append"}},
      {"snk.oracle", {"append", "truncate", "upsert"}},
      {"snk.postgres", {"overwrite", "append", "truncate", "upsert"}},
      {"snk.csv", {"overwrite"}},
      {"snk.teradata", {"append", "overwrite"}},
  };
  for (const Case& c : cases) {
    const auto& catalog = shared_component_catalog();
    auto it = std::find_if(catalog.begin(), catalog.end(), [&](const CatalogEntry& e) { return e.component == c.component; });
    ASSERT_NE(it, catalog.end()) << c.component;
    EXPECT_EQ(it->writeModes, c.modes) << c.component;
  }
}

}  // namespace
}  // namespace sorbel
