#pragma once
// An incremental filter that reads a database table straight from its source: the server can
// leave out the rows the saved watermark already covers, so a run fetches only the new ones
// instead of copying the whole table to filter it here.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/plan/plan_stage.h"

namespace sorbel {

// For each `xf.incremental` stage whose input is a table source of a server our own code reads
// (src.db2, src.teradata, src.clickhouse given a table name, not a query) read by no other stage, adds to the source's settings
// {"watermark_pushdown": {"column", "state_node"}}: the source then asks the server only for
// rows past the incremental node's saved mark. The incremental stage keeps its own filter and
// saves its state as before, so rows, counts and state are the same with or without it.
void push_watermarks_into_sources(std::vector<PlanStage>& stages,
                                  const std::map<std::string, std::uint64_t>& consumer_counts);

}  // namespace sorbel
