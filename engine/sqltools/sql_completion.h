#pragma once
// Completions for the SQL of one node at a cursor: upstream columns and relations, pipeline
// parameters, DuckDB's function names and common keywords, ranked by a small score.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/sqltools/sql_check.h"

namespace sorbel {

struct EngineContext;

struct Completion {
  std::string text;  // what to insert
  std::string kind;  // "column", "function", "keyword", "parameter" or "relation"
  // A column's type by its capitalised name ("Int64", column_type_variant_name), "upstream",
  // "pipeline parameter", or none.
  std::optional<std::string> detail;
  bool operator==(const Completion&) const = default;
};

enum class CompletionKind { Column = 0, Function = 1, Keyword = 2, Parameter = 3, Relation = 4 };

// Completions for the SQL text of node `node_id` (node_sql_text; the empty text for a missing
// node or one without SQL) at byte offset `cursor` (none: 0; past the end: the end), at most
// `limit` of them (none: 12; 0 counts as 1). The first call that needs DuckDB's function names
// runs the DuckDB program once for the process; every other call works in memory. Never fails:
// without the function list there are simply no function candidates. Thread-safe.
std::vector<Completion> complete_node_sql(const EngineContext& ctx, const PipelineDoc& doc,
                                          std::string_view node_id, const UpstreamSchemas& upstream,
                                          std::optional<std::size_t> cursor,
                                          std::optional<std::size_t> limit);

// The rank of one candidate with label `label` for the typed `prefix` (lower is better); none
// when the candidate does not match. `table_position`: the cursor stands after FROM or JOIN.
std::optional<int> completion_score(std::string_view label, std::string_view prefix,
                                    CompletionKind kind, bool table_position);

// Whether the text before the cursor ends in a table position (after FROM or JOIN, with no
// WHERE, SELECT, ON, GROUP BY or ORDER BY since).
bool in_table_position(std::string_view before_cursor);

}  // namespace sorbel
