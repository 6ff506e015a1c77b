#pragma once
// Merging a partial change into a pipeline file: nodes and edges are matched by id, everything
// below them merges object by object, and nothing is ever removed (a null stores null).

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// Arguments: patch (object), path or workspace + id, validate. Reads the stored file, merges,
// checks and rewrites it; with workspace + id the repository item takes the merged name. The
// result is {"ok", "path", "registeredInRepository", "validation"}. A refused call leaves every
// file as it was.
ToolOutcome update_pipeline_tool(const Json& arguments);

// Merges `patch` into `target`: when either is not an object the target becomes a copy of the
// patch; otherwise each patch member recurses into an object member of the same key or replaces
// (in place) / appends it. A null is stored, never a deletion. Cannot fail.
void merge_patch(Json& target, const Json& patch);

// The top-level merge of a patch into a stored pipeline document: "nodes" and "edges" arrays
// merge element by element, matched by their string "id" (unmatched and id-less elements are
// appended); other members as merge_patch. A stored value that is not an object becomes a copy
// of the patch. Cannot fail.
void merge_pipeline_patch(Json& stored, const Json& patch);

// The published rows of these tools (name, handler, description, input schema).
ToolRow update_pipeline_tool_row();

}  // namespace sorbel::mcp
