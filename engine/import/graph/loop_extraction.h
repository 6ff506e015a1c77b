#pragma once
// Loop bodies split off as child pipelines. In a legacy job an iterate loop (tLoop,
// tFlowToIterate) drives a chain of components through its ITERATE link; a pipeline's loop
// node (ctl.iterate, ctl.foreach) instead runs another pipeline, named by its "pipelineRef",
// once per iteration. The extraction moves each loop's body into a job of its own, pulls in the
// lookup feeds that only the body reads, and points the loop node at the new job. Nested loops
// become grandchildren.

#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// Extracts the body of every loop node of `nodes` (changing `nodes` and `edges` in place) and
// returns the bodies as jobs named "<job>__<loop node id>": for each loop, in node order, its
// own nested bodies first, then its body. A loop whose body also takes rows from outside the
// loop is left in place with a finding in `issues`.
std::vector<TalendJob> extract_loop_bodies(std::string_view job_name, std::vector<PipelineNode>& nodes,
                                           std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues);

// A loop body runs inside its job in the legacy tool and sees the job's context as the job has
// it; split off as a child pipeline it would see only its own defaults. Every loop node of `job`
// and of its bodies hands each of the job's parameters on as itself ("contextVariables":
// name -> "${name}", which the run fills with the value the job runs with). A loop node's own
// entries stay.
void hand_job_context_to_loops(TalendJob& job);

}  // namespace sorbel
