#pragma once
// How far a pipeline can be trusted before it runs: whether it compiles, whether its graph is
// sound, whether columns that look like personal data are governed and, on request, whether
// its sources still match their declared schemas. Each problem is a finding with a fixed
// deduction; the score is 100 minus the deductions, with a letter grade.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

struct EngineContext;

// The live schema check of the trust report: a drift report (schema_drift.h) of the nodes.
using TrustDriftCheck = std::function<Json(const std::vector<PipelineNode>& nodes)>;

// The report, keys in this order: {"ok": true, "score" (0..100), "grade" ("A".."F"),
// "compiles", "findings": [{"code", "severity", "deduction", "message"}], "drift" (the whole
// drift report, or null), "summary": "{score}/100 ({grade}) from {n} finding(s)"}.
// Findings, in order: does_not_compile (60), then per node join_without_keys (8),
// sink_without_input (15), orphan_node (8), then no_sink (8) (the graph checks need a "nodes"
// and an "edges" array), ungoverned_pii (10), schema_drift (12 per breaking source, at most
// 36). A pipeline that does not compile scores at most 20, grade "F". The drift check runs
// only when `drift` is given and the document reads as a pipeline. Never fails.
Json build_trust_report_with(const Json& document, const TrustDriftCheck* drift);

// The static report (no drift check, no process started) when `ctx` is null; otherwise the
// drift check runs the Autodetect probe on ctx's DuckDB program. The caller resolves the
// document's placeholders first.
Json build_trust_report(const Json& document, const EngineContext* ctx);

// The text found by following `key1` then `key2` from `value`; "" when a step is missing or
// the end is not text.
std::string json_str_at(const Json& value, std::string_view key1, std::string_view key2);
// True when `object` is an object whose member `key` is a non-empty text.
bool json_has_text(const Json* object, std::string_view key);
// True when some edge's "target" text equals `node_id`.
bool has_edge_into(const Json& edges, std::string_view node_id);

}  // namespace sorbel
