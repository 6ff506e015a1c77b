#pragma once
// The check on child jobs whose rows the calling job uses. A child pipeline hands rows back
// only through the return channel (a node whose "path" is "${SORBEL_RETURN}"); a call marked
// returnsRows whose child, converted in the same run, has no such node would stand in an empty
// relation, and gets a ReturnsRows finding.

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The ids of the nodes whose properties hold "returnsRows" as the boolean true and a
// "pipelineRef" text that is in `imported` but not in `returning`, in order.
std::vector<std::string> nodes_expecting_child_rows(const std::vector<std::reference_wrapper<const PipelineNode>>& nodes,
                                                    const std::set<std::string>& imported,
                                                    const std::set<std::string>& returning);

// Adds a ReturnsRows finding to a job for every such node of the job or its loop bodies. A
// child that was not converted in this run is not judged.
void check_child_job_returns(std::span<TalendJob* const> jobs);

}  // namespace sorbel
