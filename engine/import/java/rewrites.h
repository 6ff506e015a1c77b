#pragma once
// Rewrites of the emitted graph whose legacy meaning a one-to-one node cannot carry: Java
// components that only assign context variables become chains of variable-setting nodes, row
// generators that read the current file of a file iteration become mappings over the file
// list, and child-job calls whose rows feed data flow are marked as returning rows.

#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// Every tJava* component whose CODE is nothing but "context.NAME = VALUE;" statements (comments
// allowed) with translatable values becomes one "ctl.setvar" node per assignment, chained in
// statement order, in place of its node; its JavaBody finding goes, and a SetsFromRow finding
// comes when a value reads the input row. Any other body leaves the node and its findings.
void convert_java_assignment_chains(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                                    std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues);

// Every tIterateToFlow whose VALUES and MAPPING rows all read the current file of one file
// iteration (globalMap keys ending _CURRENT_FILEPATH, _CURRENT_FILEDIRECTORY, _CURRENT_FILE)
// becomes an "xf.map" over the iterating component's file list, fed by an edge from it.
void convert_iteration_sources(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                               std::vector<PipelineEdge>& edges);

// Marks every "ctl.runjob" node that is the source of a "main" edge with returnsRows = true.
void mark_rows_returning_child_jobs(std::vector<PipelineNode>& nodes, const std::vector<PipelineEdge>& edges);

// False only for a JavaBody finding about `node`.
bool issue_not_java_body_of(const ImportIssue& issue, std::string_view node);

}  // namespace sorbel
