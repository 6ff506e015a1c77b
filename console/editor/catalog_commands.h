#pragma once
// The web editor's commands about what a pipeline means beyond itself: its column lineage and
// trust report, and the workspace's asset catalog (view, rebuild, owner annotation, a live look
// at an asset's columns). Each reads its arguments from the call's body (an empty body or one that
// does not parse makes every argument absent) and always answers.

#include "console/editor/command.h"
#include "console/server/response.h"

namespace sorbel {

// {"pipeline"}: {node id: [[column, [{"node", "column"}...]]...]}. 400 "bad pipeline: {}" or
// the lineage's error text.
ConsoleResponse editor_pipeline_column_lineage(const EditorCommandCall& call);

// {"pipeline", "checkDrift"}: the trust report of the value as given; with "checkDrift" true
// and a readable document, its placeholders are resolved and the sources' live schemas are
// checked too.
ConsoleResponse editor_pipeline_trust_report(const EditorCommandCall& call);

// The catalog view (the stored catalog, rebuilt when stale). 500 with the view's error.
ConsoleResponse editor_workspace_catalog(const EditorCommandCall& call);

// Rebuilds .sorbel/catalog.json from the pipeline files, then answers the view.
ConsoleResponse editor_workspace_catalog_rebuild(const EditorCommandCall& call);

// {"name", "pipelines", "owner", "contact", "description", "tags"}: sets one owner rule in
// owners.json, then answers the view. 400 "annotate needs a name", the loader's or the write's
// text; 500 when the owners store stays locked or the view fails.
ConsoleResponse editor_workspace_catalog_annotate(const EditorCommandCall& call);

// {"asset"}: the live column names of the asset, probed through the first source node of the
// stored catalog that reads it. 400 for lookup failures, 422 with the probe's error text.
ConsoleResponse editor_workspace_catalog_inspect(const EditorCommandCall& call);

}  // namespace sorbel
