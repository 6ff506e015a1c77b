#pragma once
// One pipeline node per legacy component, in component order. A component without an
// equivalent becomes a placeholder node and an Unmapped finding, so nothing of the job is
// dropped; later steps add edges and may split, replace or chain these nodes.

#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The nodes of the model's components, appending findings to `issues`. `job_name` reaches the
// mapper expressions (a Java "jobName" reads as the job's name).
std::vector<PipelineNode> component_nodes(const TalendJobModel& model, std::string_view job_name,
                                          std::vector<ImportIssue>& issues);

}  // namespace sorbel
