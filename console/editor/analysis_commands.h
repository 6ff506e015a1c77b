#pragma once
// The web editor's commands that look into the pipeline it holds without running it: the SQL of
// its stages, a check of one node's SQL, SQL completion, a pipeline made from pasted SQL, and
// the workspace's external components. Each reads its arguments from the call's body (an
// empty body or one that does not parse makes every argument absent) and always answers.

#include "console/editor/command.h"
#include "console/server/response.h"

namespace sorbel {

// {"pipeline"}: the stages' SQL as the engine would run them, [{"node_id", "label", "kind",
// "sql"}...]. Context variables are filled in, then connection references merged; secrets come
// out masked. 400 "bad pipeline: {}", a connection's error text, or the compile error's display
// text.
ConsoleResponse editor_compile_pipeline(const EditorCommandCall& call);

// {"pipeline", "nodeId" (else "node"), "inputs"}: the node's SQL bound against empty relations
// of the given columns; DuckDB's findings come back as diagnostics with 200. 400 "bad pipeline:
// {}" or the check's own error in display form.
ConsoleResponse editor_analyze_node_sql(const EditorCommandCall& call);

// {"components": [...], "problems": [...]}: the workspace's loaded external components in
// catalog shape and one text per manifest left out. Always 200.
ConsoleResponse editor_external_components(const EditorCommandCall& call);

// {"pipeline", "nodeId", "inputs", "cursor", "limit"}: completions best first, each {"text",
// "kind", "detail"?}. A cursor inside a multi-byte character stands before that character.
// 400 "bad pipeline: {}".
ConsoleResponse editor_complete_node_sql(const EditorCommandCall& call);

// {"sql"}: {"pipeline": document, "keptWhole": reason or null}. Every failure is 400 with the
// engine error's display text ("query: paste one SELECT; this has 2 statements").
ConsoleResponse editor_pipeline_from_sql(const EditorCommandCall& call);

}  // namespace sorbel
