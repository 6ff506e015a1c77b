#pragma once
// The choice of the Snowflake staging tables that move to a local DuckDB mirror. Jobs often
// stage rows in a table that one job writes and others read back; such a table is mirrored
// when exactly one Snowflake sink among all converted jobs writes it, some Snowflake source
// reads it, and every source that reads it reads only mirrored tables.

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The tables a Snowflake source reads: without a query, its "tableName"; with one, every
// reference after FROM or JOIN (ASCII case ignored), as written, trailing ",", ";" and ")"
// removed. A reference that opens a subquery, or holds anything but letters, digits, '"', '$',
// '.', '_', '{' and '}', means the node reads nothing that can be told.
std::vector<std::string> snowflake_source_tables(const PipelineNode& node);

struct SnowflakeTableUse {
  std::set<std::string> written;                      // tables written by Snowflake sinks
  std::map<std::string, std::size_t> writer_counts;   // sinks per written table
  std::vector<std::vector<std::string>> read_lists;   // one per source that reads a table
};

// Adds the Snowflake reads and writes of the job's nodes, then of each loop body's, depth first.
void collect_snowflake_tables(const TalendJob& job, SnowflakeTableUse& use);

// The written tables with more than one writer.
std::set<std::string> tables_with_several_writers(const SnowflakeTableUse& use);

// The staging mirror set of the whole run: empty when no table qualifies.
std::set<std::string> select_staging_mirror(std::span<TalendJob* const> jobs);

// (node id, tables) of every Snowflake source that reads at least one table, in node order.
std::vector<std::pair<std::string, std::vector<std::string>>> snowflake_source_reads(const std::vector<PipelineNode>& nodes);

// (node id, table) of every Snowflake sink whose table is in `mirror`, in node order.
std::vector<std::pair<std::string, std::string>> mirrored_snowflake_sinks(const std::vector<PipelineNode>& nodes,
                                                                          const std::set<std::string>& mirror);

// False for the keys a source keeps no longer once it reads the mirror: the Snowflake
// connection keys, "query" and "tableName".
bool is_kept_mirror_source_key(std::string_view key);

}  // namespace sorbel
