#pragma once
// One pasted SQL query turned into a pipeline that does the same work as a chain of steps:
// every table it reads becomes a source node, every common table expression a SQL step, and
// the final SELECT a last step named "result". DuckDB parses the query (json_serialize_sql) and
// prints each step back (json_deserialize_sql), so the steps are DuckDB's own reading of it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// One step of the split query.
struct FromSqlStep {
  std::optional<std::string> name;     // the CTE name; absent for the final query
  JsonValue node;                      // the step's query in DuckDB's serialized syntax tree
  std::set<std::string> dependencies;  // tables and CTE names the step reads, byte order
};

struct FromSqlPlan {
  std::vector<FromSqlStep> steps;        // CTEs in definition order, then the final query
  std::optional<std::string> keptWhole;  // why the query was not split, when it was not
  std::set<std::string> sources;         // tables read from outside the query, byte order
};

// What pipeline_from_sql gives back.
struct SqlPipeline {
  // {"nodes": [...], "edges": [...]}, in the shape of a pipeline document's nodes and edges.
  JsonValue pipeline;
  std::optional<std::string> keptWhole;
};

// Splits a serialized query node (a statement's "node") into steps. A query that uses WITH
// RECURSIVE is kept as one unnamed step. File reads (paths, URLs, names ending in a data-file
// extension) are not tables. Never fails.
FromSqlPlan split_sql_query(const Json& query);

// Builds the pipeline for `sql` with two runs of the DuckDB program named by `ctx` (one to
// parse, one to print every step back). Nothing is written anywhere.
// Errors (Query): "from sql: no AST returned", "from sql: parse AST: {}", "the SQL could not be
// read: {}" (DuckDB's parser message), "paste one SELECT; this has {} statements", "the SQL has
// no query in it", "from sql: a step could not be turned back into SQL"; a failure of the
// DuckDB program itself (missing, cancelled, refused by policy, DuckDB's own error) unchanged.
// Thread-safe.
Result<SqlPipeline> pipeline_from_sql(const EngineContext& ctx, std::string_view sql);

}  // namespace sorbel
