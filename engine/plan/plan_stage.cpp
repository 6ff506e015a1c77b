#include "engine/plan/plan_stage.h"

#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

const StageScan* scan_of(const PlanStage& stage) {
  if (!stage.scan || stage.native || stage.is_sink() || stage.no_relation || stage.sql_alias || stage.cache_output)
    return nullptr;
  // A pass may trim the SQL's end; any other change leaves the declaration behind.
  if (trim_view(stage.sql) != trim_view(stage.scan_sql)) return nullptr;
  return &*stage.scan;
}

void declare_view_scan(PlanStage& stage, StageScan scan, std::string_view before, std::string_view after) {
  stage.sql = "CREATE OR REPLACE VIEW " + quote_ident(stage.node_id) + " AS " + std::string(before) + scan.select +
              std::string(after);
  stage.scan = std::move(scan);
  stage.scan_sql = stage.sql;
  // Every word of a file reader's view is the compiler's own, and it reads no relation.
  stage.reads.clear();
  stage.reads_open = false;
}

}  // namespace sorbel
