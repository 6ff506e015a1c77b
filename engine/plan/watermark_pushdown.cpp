#include "engine/plan/watermark_pushdown.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "engine/base/sql/text.h"

namespace sorbel {

void push_watermarks_into_sources(std::vector<PlanStage>& stages,
                                  const std::map<std::string, std::uint64_t>& consumer_counts) {
  // The first native stage of each node id, filled on the first incremental stage met: a plan
  // of many incremental steps then finds each source without rescanning the stages.
  std::unordered_map<std::string_view, PlanStage*> native_by_id;
  for (const PlanStage& stage : stages) {
    if (stage.component_id != "xf.incremental" || !stage.native) continue;
    if (native_by_id.empty())
      for (PlanStage& s : stages)
        if (s.native) native_by_id.emplace(s.node_id, &s);
    const Json& settings = stage.native->settings.get();
    auto input = json_get_string(settings, "input_relation");
    auto column = json_get_string(settings, "column");
    if (!input || !column) continue;
    // A source that feeds anything else must keep every row for it.
    if (auto readers = consumer_counts.find(*input); readers == consumer_counts.end() || readers->second != 1)
      continue;
    auto found = native_by_id.find(*input);
    if (found == native_by_id.end()) continue;
    PlanStage& source = *found->second;
    // The stages our own code reads a table with: the ODBC and ClickHouse sources, and the
    // database layer's sources.
    if (source.component_id != "src.db2" && source.component_id != "src.teradata" &&
        source.component_id != "src.clickhouse" && source.native->kind != "run_database_layer_source")
      continue;
    Json& s = source.native->settings.get();
    auto own = s.find("table_query");
    if (own == s.end() || !own->is_boolean() || !own->get<bool>()) continue;
    s["watermark_pushdown"] = Json{{"column", *column}, {"state_node", stage.node_id}};
  }
}

}  // namespace sorbel
