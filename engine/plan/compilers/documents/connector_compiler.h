#pragma once
// The settings records of the document stages, read from a node's properties once when the plan
// is built, and the native stages that carry them: the YAML / TOML sources and sinks, the PDF
// source and the HTML source.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// {"node_id", "path", "toml"}. Config "{component}: path required" without a non-empty path.
Result<Json> toml_yaml_source_settings(std::string_view component_id, std::string_view node_id,
                                       const Json& props);
// {"relation", "path", "toml"}; the same path check.
Result<Json> toml_yaml_sink_settings(std::string_view component_id, std::string_view relation,
                                     const Json& props);

// {"node_id", "path", "input" (document_input_to_json), "onError", "columns" (the declared
// schema, or null), "concurrency", "recursive"}. Config "{component}: needs either a path (a
// .pdf file, or a folder of them) or an upstream relation naming the documents to read".
Result<Json> pdf_source_settings(std::string_view component_id, std::string_view node_id,
                                 const Json& props, const std::optional<std::string>& upstream,
                                 const std::vector<Column>& declared);

// {"node_id", "path", "input", "rowSelector", "fields": [{"name", "selector", "attr"}...],
// "headers": [[name, value]...], "nextPageSelector", "nextPageAttribute", "maxPages",
// "rawResponseDestination", "onError", "http": {...} or null, "columns"}.
// Config "{component}: needs either a path (a file, or an http(s) URL) or an upstream relation
// naming the pages to read" and "{component}: rowSelector required (a CSS selector; every match
// is one row)".
Result<Json> html_source_settings(std::string_view component_id, std::string_view node_id,
                                  const Json& props, const std::optional<std::string>& upstream,
                                  const std::vector<Column>& declared);

// ---- The stages ----

// src.pdf, src.html, src.yaml and src.toml: native sources that land the node's table
// themselves (settings only); the PDF and HTML readers take the relation wired into "main", if
// any, and the node's declared columns in their settings.
Result<PlanStage> compile_document_source_stage(const NodeCompileArgs& args);

// snk.yaml and snk.toml: native sinks of the main input (Config missing_main_input_error
// without one); the sink record carries the node's path.
Result<PlanStage> compile_toml_yaml_sink_stage(const NodeCompileArgs& args);

}  // namespace sorbel
