#pragma once
// Column lineage: for every node of a pipeline, which source columns each of its output columns
// comes from. The select list of each SQL stage is read from DuckDB's own parse tree
// (json_serialize_sql) and column references are followed back along the pipeline's edges to
// the columns that cannot be traced further, the root columns.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/sqltools/sql_records.h"

namespace sorbel {

struct EngineContext;

// A column reference of a select item: its last name and, for a reference of two or more
// names, the one before it (the table or alias that qualifies it).
struct ColumnRef {
  std::string column;
  std::optional<std::string> qualifier;
  bool operator==(const ColumnRef&) const = default;
};

// A `*` select item (`t.*`, `* EXCLUDE (a)`, `* REPLACE (b + 1 AS b)`, `COLUMNS(*)`): every column
// of its relation (or of every relation of the FROM clause), the excluded ones left out, a
// replaced one taking the references of its replacement. A COLUMNS() item with a pattern
// (`pattern`) stands for columns that cannot be told without running it.
struct StarItem {
  std::optional<std::string> relation;
  std::vector<std::string> exclude;
  std::vector<std::pair<std::string, std::vector<ColumnRef>>> replace;
  bool pattern = false;
  bool operator==(const StarItem&) const = default;
};

// One select item: its output name and its distinct references in order of first appearance;
// or, for a `*` item, `star`, which column_lineage expands (name and refs empty).
struct SelectColumn {
  std::string name;
  std::vector<ColumnRef> refs;
  std::optional<StarItem> star;
  bool operator==(const SelectColumn&) const = default;
};

// What one stage contributes: its select list (empty when nothing could be derived) and the
// sources of the edges that end at its node, in edge order.
struct NodeDerivation {
  std::vector<SelectColumn> columns;
  std::vector<std::string> upstream;
  // For a source: the columns it is known to yield (its declared schema, or what DuckDB
  // described), when they are known.
  std::optional<std::vector<std::string>> yields;
};

// A column whose roots could not be told: the node and column, and why.
struct LineageGap {
  std::string node;
  std::string column;
  std::string reason;
  bool operator==(const LineageGap&) const = default;
};

// The lineage and what it could not resolve.
struct LineageReport {
  ColumnLineage lineage;
  std::vector<LineageGap> gaps;
};
using NodeDerivations = std::map<std::string, NodeDerivation>;

// The column lineage of `doc` (placeholders applied). Source nodes, and nodes for which nothing
// could be derived, have no entry. Starts one DuckDB process (the one `ctx` names, without a
// database file) for all SQL stages together; when that batch fails as a whole, each stage is
// asked on its own so that one stage cannot cost the others their lineage. A stage whose parse
// tree cannot be obtained or read contributes no columns and no message.
// A `*` item is expanded to the columns of its relations: a node's own select list, a source's
// declared schema, or, for a source without one that DuckDB reads itself (a file, an object, an
// attached database), the columns DuckDB describes when it reads it (relative paths are the
// working folder's). A `*` over columns that are not known before a run (a source read by its
// own connector, a node with nothing derived, a COLUMNS() pattern) leaves its node without
// lineage, as an item that cannot be read does. Errors: the plan builder's, unchanged; Query
// "node '{id}' ({component}): the source could not be read, so the columns it passes on are
// unknown: {DuckDB's message}" when such a source cannot be read. Blocks the calling thread;
// thread-safe.
//
// Only what the SQL reads is a root: a column the query makes up (a literal, a function of
// nothing) has no roots; a column a source is known not to yield is no root (a gap "{node} has
// no column {column}"); an unqualified column over several inputs is no root either (a gap "the
// column could come from any of its inputs"); a node whose SQL says nothing readable of its
// columns is a gap "{node}: its columns cannot be told without running it" (column "*").
Result<ColumnLineage> column_lineage(const EngineContext& ctx, const PipelineDoc& doc);
// The same, with the gaps, in node order then column order, each once.
Result<LineageReport> column_lineage_report(const EngineContext& ctx, const PipelineDoc& doc);

// The text of a stage's SQL whose parse tree is asked for: the statement itself when it begins
// with SELECT or WITH, the query after the first " AS " (exactly so spelt) of a CREATE
// statement, after trailing semicolons and white space are removed. Nothing for any other
// statement.
std::optional<std::string> lineage_query_text(std::string_view stage_sql);

// The select list of the first statement of a json_serialize_sql tree; empty when the tree
// reports an error or has no such list. Items are named by their alias, else by the column of a
// plain column reference, else "col" and their 1-based position; a `*` item is a star item.
std::vector<SelectColumn> select_columns_of_tree(const Json& tree);

// Adds the distinct column references found under `node` of a parse tree to `refs`.
void collect_column_refs(const Json& node, std::vector<ColumnRef>& refs);

// Follows (node, column) through `derivations` to its root columns, appended to `roots`
// without repeats; `path` holds the pairs being followed, so that a cycle ends. What cannot be
// followed is appended to `gaps` when given.
void resolve_column_roots(const std::string& node, const std::string& column,
                          const NodeDerivations& derivations,
                          std::vector<std::pair<std::string, std::string>>& path,
                          std::vector<RootColumn>& roots, std::vector<LineageGap>* gaps = nullptr);

// Appends (node, column) to `roots` unless an equal root is already there.
void push_root_unique(std::vector<RootColumn>& roots, const std::string& node,
                      const std::string& column);

// The result from the derivations: `stages` lists every plan stage as (node id, component id)
// in plan order. Nodes with derived columns get their resolved lists; then a non-source node
// without an entry and with exactly one upstream that has one inherits a copy of it.
ColumnLineage assemble_column_lineage(
    const std::vector<std::pair<std::string, std::string>>& stages,
    const NodeDerivations& derivations, std::vector<LineageGap>* gaps = nullptr);

}  // namespace sorbel
