#pragma once
// The job's edges, and the split of mappers with several outputs. A legacy mapper's output
// tables are alternative row streams while a mapping node has one output, so a mapper with two
// or more output tables becomes one node per table and its edges are rewired to them.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The input port each row connection feeds, by connection position (from 0). A connection into
// a component with two or more input tables feeds the table its label names ("main" for the
// first, "lookup_i" for the i-th further one); any other row connection feeds "main" when its
// target has no main input yet, else "lookup"; every connection into a set operation (tUnite)
// feeds "main". Trigger connections get no entry.
std::map<std::size_t, std::string> connection_target_handles(const TalendJobModel& model,
                                                             const std::set<std::string>& node_ids);

// The edges of the model's connections between emitted nodes, with their target handles.
std::vector<PipelineEdge> job_edges(const TalendJobModel& model, const std::vector<PipelineNode>& nodes);

// Splits every mapper with two or more output tables into nodes "{mapper}__{table}", each with
// its own table's expressions and filter, placed 70 units apart. Edges into the mapper feed
// every split node (copies "{edge}__{split}" go to the end); an edge out of it leaves the split
// node its connection label names, else the first one, with an UnlabelledLink finding.
void split_multi_output_mappers(const TalendJobModel& model, std::string_view job_name,
                                std::vector<PipelineNode>& nodes, std::vector<PipelineEdge>& edges,
                                std::vector<ImportIssue>& issues);

}  // namespace sorbel
