#pragma once
// Column lineage and the structural verification of a pipeline, and the lineage preparation
// that the contract and impact tools share: from a call's arguments to the lineage map.

#include <expected>
#include <optional>
#include <string>

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/sqltools/sql_records.h"
#include "mcp/tools/args.h"
#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// The pipeline of a call: the loaded JSON value (some tools read it as written) and its typed
// document; with a workspace, the server's working folder is the workspace while this lives.
struct LineageInput {
  LoadedPipeline loaded;
  PipelineDoc doc;
  std::optional<WorkingFolderScope> inside;
};

// `pipeline` or `path` loaded and read as a document. With `workspace`, as the run tools take
// it: the document's connection references merged from the workspace's connection files (one
// that cannot be merged is left as written) and its context variables and date tokens filled,
// and the workspace entered, so that its relative paths are read there. Errors: the texts of
// load_pipeline_arg and pipeline_doc_from_arg, unchanged, and WorkingFolderScope's.
std::expected<LineageInput, std::string> load_lineage_input(const Json& arguments);

// The run handle of an analysis over a LineageInput (analysis_run_handle): confined to the
// workspace the call works in, which is the current folder once load_lineage_input entered it.
EngineContext lineage_run_handle(const Json& arguments);

// The column lineage of `doc` with the DuckDB program the `duckdb` argument names, or the one
// find_duckdb_bin finds. A program that cannot be started leaves nodes without columns. Errors:
// compiling the pipeline into a plan, and a source that cannot be read where its columns are
// needed (column_lineage). Starts DuckDB; blocks.
Result<ColumnLineage> resolve_lineage(const Json& arguments, const PipelineDoc& doc);

// {node id: [{"column", "roots": [{"node", "column"}]}]}, nodes in the map's order, columns
// and roots in list order; {} for an empty map.
Json lineage_roots(ColumnLineage lineage);

// {"ok": true, "lineage": {...}}. Errors: the pipeline argument's text, or the display text of
// the compile error.
ToolOutcome pipeline_lineage_tool(const Json& arguments);

// {"ok", "mode": "static", "executed": false, "compile", "lineageResolved", "lineage",
// "lineageError" (only when the lineage failed), "risks"}. A pipeline that does not compile, or
// whose source cannot be read, is a verdict (ok false), not an error; the only errors are the
// pipeline argument's texts.
ToolOutcome verify_pipeline_tool(const Json& arguments);

// The description of the `workspace` argument of the lineage tools.
extern const char* const kLineageWorkspaceText;

// The published rows of these tools (name, handler, description, input schema).
ToolRow pipeline_lineage_tool_row();
ToolRow verify_pipeline_tool_row();

}  // namespace sorbel::mcp
