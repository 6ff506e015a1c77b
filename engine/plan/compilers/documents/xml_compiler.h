#pragma once
// src.xml and snk.xml: the settings records of their native stages, read from the node.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kXmlSourceKind = "run_xml_source";
inline constexpr std::string_view kXmlSinkKind = "run_xml_sink";

// src.xml. `upstream`: the relation wired into "main", if any.
// Error (Config): "{}: needs either a path or an upstream relation naming the documents to read".
Result<Json> xml_source_settings(std::string_view component_id, const PipelineNode& node, const Json& props,
                                 const std::optional<std::string>& upstream);

// snk.xml, for the upstream relation `relation`. Error (Config): "{}: path required".
Result<Json> xml_sink_settings(std::string_view component_id, const Json& props, const std::string& relation);

// src.xml's native stage (settings only; documents mode finds its upstream relation in them).
Result<PlanStage> compile_xml_source_stage(const NodeCompileArgs& args);

// snk.xml's native stage, reading its main input itself (Config missing_main_input_error
// without one); the sink record carries the node's path.
Result<PlanStage> compile_xml_sink_stage(const NodeCompileArgs& args);

}  // namespace sorbel
