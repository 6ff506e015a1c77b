#pragma once
// Writing a new pipeline file and registering it in the workspace repository
// (<workspace>/repository.json, the item list the editor shows).

#include <filesystem>
#include <string>
#include <string_view>

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// Arguments: name, pipeline (object), workspace or directory, id, overwrite, validate. Writes
// <workspace>/pipelines/<id>.json and registers it, or <directory>/<slug of name>.json; the
// result is {"ok", "id", "path", "registeredInRepository", "validation"}. A refused call leaves
// every file as it was.
ToolOutcome create_pipeline_tool(const Json& arguments);

// A file stem made from a display name: ASCII letters, digits, "-", "." and "_" kept, each run
// of other characters one "_", "." and "_" trimmed at both ends; "pipeline" when nothing is left.
std::string slugify_id(std::string_view name);

// Enters pipeline `id` in <workspace>/repository.json with display name `name`: the first item
// whose "id" is `id` gets the name (in place), else {"id", "name", "type": "pipeline"} is
// appended, with "parentId": "pipelines" when the list holds the folder item {"id":
// "pipelines", "type": "folder"}. Every other item and member is kept. The file is changed under
// the workspace's "repository" store lock and replaced through a temporary file. False, with the
// file untouched, when it cannot be read, is not JSON, is not an array, or cannot be written; a
// missing file counts as an empty list.
bool register_in_repository(const std::filesystem::path& workspace, std::string_view id,
                            std::string_view name);

// The published rows of these tools (name, handler, description, input schema).
ToolRow create_pipeline_tool_row();

}  // namespace sorbel::mcp
