#pragma once
// Records of the SQL tooling: a compiled stage's SQL, the result of checking one SQL node and
// column lineage roots.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// A source column at the root of a column's lineage.
struct RootColumn {
  std::string node;
  std::string column;
  bool operator==(const RootColumn&) const = default;
};

// Per node id, each output column with its root columns.
using ColumnLineage =
    std::map<std::string, std::vector<std::pair<std::string, std::vector<RootColumn>>>>;

// One stage of a pipeline as SQL text.
struct StageSql {
  std::string node_id;
  std::string label;
  std::string kind;  // "sink" for a sink stage, else "view"
  // The stage's SQL (possibly after a comment line), or "/* ... */" alone for a stage that
  // runs outside DuckDB. Line breaks are LF.
  std::string sql;
  bool operator==(const StageSql&) const = default;
};

struct Diagnostic {
  std::string kind;  // "hint", or the error category word ("syntax", "schema", ...)
  std::string message;
  std::optional<std::uint32_t> line;    // 1-based, within the node's own SQL text
  std::optional<std::uint32_t> column;  // 1-based byte column within that line
  std::vector<std::string> candidates;  // names DuckDB offered instead
  bool operator==(const Diagnostic&) const = default;
};

// What the check found out about one node.
struct NodeAnalysis {
  std::string nodeId;
  std::string component;  // empty when the node has none or is not in the document
  std::string dialect;    // "remote" for a source that sends its own SQL, else "duckdb"
  std::vector<Column> columns;
  std::vector<Diagnostic> diagnostics;
  bool validated = false;  // DuckDB bound the SQL (whether it described it or reported errors)
  std::optional<std::string> note;  // why the SQL was not bound
  bool operator==(const NodeAnalysis&) const = default;
};

// The columns of one input relation of a SQL node: relation name and its columns.
using UpstreamSchema = std::pair<std::string, std::vector<Column>>;
// Relation name -> the columns it will have, in the order given by the caller.
using UpstreamSchemas = std::vector<UpstreamSchema>;

}  // namespace sorbel
