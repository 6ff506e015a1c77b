#pragma once
// The rows of a delimited input whose typed columns do not read. Unless the job stops on them
// (DIE_ON_ERROR), it skips them and goes on with the next row; the node then sends them to its
// reject output, which only takes them away from the main output when something reads it.

#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// For every delimited input (tFileInputDelimited as "src.csv") that reads a column as a type
// other than text, does not stop on errors, and whose reject output no edge reads: an xf.log
// node "{node}__unreadable" fed by that output, where the run shows the skipped rows.
void skip_unreadable_rows(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                          std::vector<PipelineEdge>& edges);

}  // namespace sorbel
