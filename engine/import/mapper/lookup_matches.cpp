#include "engine/import/mapper/lookup_matches.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/mapper/lookup_join_keys.h"
#include "engine/import/text_internal.h"

namespace sorbel {
namespace {

struct MatchWord {
  std::string_view word;
  LookupMatch match;
};
constexpr MatchWord kMatchWords[] = {
    // A file that names no mode gets what the file says: a join, which meets every match.
    {"", LookupMatch::All},
    {"ALL_MATCHES", LookupMatch::All},
    {"ALL_ROWS", LookupMatch::All},
    {"FIRST_MATCH", LookupMatch::First},
    // The legacy mapper keeps a unique match in a map by key, so a later row of a key replaces
    // the earlier one: the last row read is the one that meets the main row.
    {"UNIQUE_MATCH", LookupMatch::Last},
    {"LAST_MATCH", LookupMatch::Last},
};

// The rows of the step's input, one per key: the first or last in the order they are read,
// numbered by a window without partition or order, which DuckDB streams in input order.
std::string one_row_per_key_sql(const std::vector<std::string>& key_columns, LookupMatch match) {
  return fmt::format(
      "SELECT * EXCLUDE (__lookup_order) FROM (SELECT *, row_number() OVER () AS __lookup_order FROM input) "
      "QUALIFY row_number() OVER (PARTITION BY {} ORDER BY __lookup_order {}) = 1",
      join_import_texts(key_columns, ", "), match == LookupMatch::First ? "ASC" : "DESC");
}

std::string free_node_id(const std::vector<PipelineNode>& nodes, const std::string& wanted) {
  auto taken = [&](const std::string& id) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const PipelineNode& n) { return n.id == id; });
  };
  std::string id = wanted;
  for (int n = 2; taken(id); ++n) id = fmt::format("{}_{}", wanted, n);
  return id;
}

}  // namespace

std::optional<LookupMatch> lookup_match_of(std::string_view matching_mode) {
  const std::string word = ascii_upper(trim_unicode(matching_mode));
  for (const MatchWord& row : kMatchWords)
    if (row.word == word) return row.match;
  return std::nullopt;
}

void keep_matched_lookup_rows(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                              std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues) {
  for (const TalendComponent& c : model.components) {
    if (c.inputTables.size() < 2) continue;
    auto mapper = std::find_if(nodes.begin(), nodes.end(), [&](const PipelineNode& n) {
      return n.id == c.uniqueName && n.data.componentId == "xf.map";
    });
    if (mapper == nodes.end()) continue;
    const PipelineNode at = *mapper;
    for (const LookupJoinKey& key : lookup_join_keys(c, c.inputTables)) {
      if (key.cross) continue;
      const MapperInputTable& table = c.inputTables[key.position];
      const std::optional<LookupMatch> match = lookup_match_of(table.matchingMode);
      if (!match) {
        issues.emplace_back(ImportIssue::Note{
            c.uniqueName, fmt::format("the lookup {} has the matching mode {}, which the import does not know, so "
                                      "every lookup row of a key meets the main row. Check that is what the job did",
                                      table.name, trim_unicode(table.matchingMode))});
        continue;
      }
      if (*match == LookupMatch::All) continue;
      const std::string port = "lookup_" + std::to_string(key.position);
      auto into = std::find_if(edges.begin(), edges.end(), [&](const PipelineEdge& e) {
        return e.target == c.uniqueName && e.targetHandle == port;
      });
      if (into == edges.end()) continue;
      PipelineNode step;
      step.id = free_node_id(nodes, fmt::format("{}__{}_{}", c.uniqueName, port,
                                                *match == LookupMatch::First ? "first" : "last"));
      step.type = "transform";
      step.position = {at.position.x - 100, at.position.y + 70.0 * static_cast<double>(key.position)};
      step.data.label = step.id;
      step.data.componentId = "code.sql";
      step.data.properties = JsonValue(Json{{"sql", one_row_per_key_sql(key.lookupColumns, *match)}});
      PipelineEdge out;
      out.id = "rows-" + step.id + "-" + c.uniqueName;
      out.source = step.id;
      out.target = c.uniqueName;
      out.sourceHandle = "main";
      out.targetHandle = port;
      out.data = into->data;
      into->target = step.id;
      into->targetHandle = "main";
      edges.push_back(std::move(out));
      nodes.push_back(std::move(step));
    }
  }
}

}  // namespace sorbel
