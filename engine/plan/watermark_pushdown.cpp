#include "engine/plan/watermark_pushdown.h"

#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"

namespace sorbel {

void push_watermarks_into_sources(std::vector<PlanStage>& stages,
                                  const std::map<std::string, std::uint64_t>& consumer_counts) {
  for (const PlanStage& stage : stages) {
    if (stage.component_id != "xf.incremental" || !stage.native) continue;
    const Json& settings = stage.native->settings.get();
    auto input = json_get_string(settings, "input_relation");
    auto column = json_get_string(settings, "column");
    if (!input || !column) continue;
    // A source that feeds anything else must keep every row for it.
    if (auto readers = consumer_counts.find(*input); readers == consumer_counts.end() || readers->second != 1)
      continue;
    for (PlanStage& source : stages) {
      if (source.node_id != *input || !source.native) continue;
      if (source.component_id != "src.db2" && source.component_id != "src.teradata" &&
          source.component_id != "src.clickhouse")
        break;
      Json& s = source.native->settings.get();
      auto own = s.find("table_query");
      if (own == s.end() || !own->is_boolean() || !own->get<bool>()) break;
      s["watermark_pushdown"] = Json{{"column", *column}, {"state_node", stage.node_id}};
      break;
    }
  }
}

}  // namespace sorbel
