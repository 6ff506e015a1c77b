#include "engine/import/graph/unfed_outputs.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/import/graph/connection_edges.h"

namespace sorbel {
namespace {

bool carries_rows_into(const PipelineEdge& edge, const std::string& node) {
  return edge.target == node && (!edge.data || is_row_edge(edge));
}

void check_nodes(const TalendJob& part, const TalendJob* body, std::vector<ImportIssue>& issues) {
  for (const PipelineNode& node : part.nodes) {
    if (!node.data.componentId || !node.data.componentId->starts_with("snk.")) continue;
    if (std::any_of(part.edges.begin(), part.edges.end(),
                    [&](const PipelineEdge& e) { return carries_rows_into(e, node.id); }))
      continue;
    issues.emplace_back(ImportIssue::Note{
        node.id, fmt::format("this output has no input{}: no row flow of the job reaches it, so it would write "
                             "nothing, and validate refuses the pipeline. Connect a flow to it, or remove it",
                             body ? fmt::format(" (in the loop body {})", body->name) : std::string())});
  }
}

}  // namespace

void check_unfed_outputs(TalendJob& job) {
  std::vector<ImportIssue> found;
  check_nodes(job, nullptr, found);
  for (const TalendJob& body : job.bodies) check_nodes(body, &body, found);
  job.issues.insert(job.issues.end(), found.begin(), found.end());
}

}  // namespace sorbel
