#pragma once
// SEAM: the conversion steps that the component mapping, the mapper expressions, the Java
// translator, the loop extraction and the Snowflake mirror provide. Declared here, as those
// steps declare them, so that the job reader's pipeline of steps builds and runs before they
// are part of this tree; mapping_steps_seam.cpp stands in for them until then. Remove both
// files once the real headers are in.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/import/component_mapping.h"
#include "engine/import/java_translate.h"
#include "engine/import/mapper_expressions.h"
#include "engine/import/job_model.h"

namespace sorbel {

std::vector<TalendJob> extract_loop_bodies(std::string_view job_name, std::vector<PipelineNode>& nodes,
                                           std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues);
std::size_t rewrite_snowflake_to_local_mirror(TalendJob& job, const std::set<std::string>& mirror);
std::optional<std::string> node_table_name(const PipelineNode& node);

}  // namespace sorbel
