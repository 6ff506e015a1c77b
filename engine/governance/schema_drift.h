#pragma once
// Schema drift: the live schema of every source that declares one, read through the same
// probe as the editor's Autodetect and compared with the declared columns. The report is a
// JSON document that the drift and review commands print and the trust report embeds; it never
// fails as a whole, and nothing is written to disk.

#include <functional>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

struct EngineContext;

// Reads the live columns of one source: its kind (the component id without "src.", with the
// storage providers minio, r2 and b2 read as s3) and its properties (JSON null when absent).
using SourceSchemaProbe =
    std::function<Result<std::vector<Column>>(std::string_view kind, const Json& properties)>;

// The drift report of `nodes`, in their order:
//   {"ok": true, "hasDrift", "hasBreaking", "sources": [...], "summary": {"sourcesChecked",
//    "sourcesWithDrift", "breakingSources", "notIntrospectable", "unreadable",
//    "noDeclaredSchema"}}
// Only "src." nodes get an entry. A compared source: {"nodeId", "label", "componentId",
// "status" ("match"/"drift"), "breaking", "missingColumns", "addedColumns", "typeChanges"
// ([{"column", "declared", "live"}])}; one that was not: {"nodeId", "label", "componentId",
// "status" ("not_introspectable", "unreadable", "no_declared_schema"), "note"}. Only column
// names (exact case) and types are compared; added columns alone are drift, never breaking.
// Sources are probed one after another on the caller's thread; one without a declared schema
// is never probed.
Json detect_schema_drift_with(const SourceSchemaProbe& probe,
                              const std::vector<PipelineNode>& nodes);

// The same with the Autodetect probe on `ctx`'s DuckDB program (which it may start once per
// probed source). A probe's error is shown with the secret values masked: the secret-named
// properties of `nodes`, the workspace's context secrets and ctx.bundle_secret_masks.
Json detect_schema_drift(const EngineContext& ctx, const std::vector<PipelineNode>& nodes);

}  // namespace sorbel
