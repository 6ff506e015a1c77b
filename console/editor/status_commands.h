#pragma once
// The two commands the web editor asks when it starts: the workspace it works in and the query
// engine the server runs. Both read only the server's state; neither reads the body.

#include "console/editor/command.h"
#include "console/server/response.h"

namespace sorbel {

// {"workspace": folder}.
ConsoleResponse editor_web_bootstrap(const EditorCommandCall& call);

// [{"id": "duckdb", "name": "DuckDB", "description": "DuckDB engine", "required": true,
// "installed": true, "outdated": false, "version", "target_version", "path", "available": true}]
// with the DuckDB version this build carries and the server's DuckDB program path. The program
// is not looked at.
ConsoleResponse editor_engine_status(const EditorCommandCall& call);

}  // namespace sorbel
