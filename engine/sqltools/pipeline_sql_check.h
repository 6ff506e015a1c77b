#pragma once
// Checking the SQL of a whole pipeline without running it: every stage's node in plan order,
// each told the columns its inputs are known to have, so that a node binds against what its
// upstream nodes really produce.

#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/sqltools/sql_records.h"

namespace sorbel {

struct EngineContext;

// One analysis per stage, in plan order. The known columns of a node start as its declared
// `data.schema` (when not empty) and are replaced by the columns its own check found (when
// any); a node's inputs are the sources of the edges that end at it, in edge order, once per
// edge. A source that reads a local file DuckDB reads itself (CSV, TSV, Parquet, JSON, Excel,
// Avro, fixed-width) and declares no schema gets the columns of the file's head, found by the
// schema detection (schema_detect.h; it reads the file's first rows, nothing else), so the
// nodes that read it are checked too. Fails with the compile error of the pipeline or the first
// error of a node check.
Result<std::vector<NodeAnalysis>> check_pipeline_sql(const EngineContext& ctx,
                                                     const PipelineDoc& doc);

// One diagnostic as one line: "{line}:{column}: " when both are known, the message, then
// "  (did you mean a, b?)" when DuckDB offered candidates.
std::string format_diagnostic(const Diagnostic& diagnostic);

}  // namespace sorbel
