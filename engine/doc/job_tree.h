#pragma once
// Helpers shared by commands that walk imported job trees and filter records by text.
//
// A job tree is any job type with `nodes` (a std::vector<PipelineNode>, in pipeline order) and
// `bodies` (a std::vector of the same job type: the child pipelines split off it, in order).
// The legacy job import builds such trees; the walks below follow them to any depth.

#include <concepts>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

template <class Job>
concept JobTree = requires(const Job& job) {
  { job.nodes } -> std::convertible_to<const std::vector<PipelineNode>&>;
  { job.bodies } -> std::convertible_to<const std::vector<Job>&>;
};

// True when the node's properties are a JSON object whose member "path" is exactly the text
// "${SORBEL_RETURN}": byte for byte, nothing trimmed, no placeholder resolved. That path marks
// a node that hands rows back to the pipeline calling its job.
bool node_returns_rows(const PipelineNode& node);

// True when a node of `job` or of any job below it returns rows. The job's own nodes are
// tested first, then each child job in order, depth first.
template <JobTree Job>
bool job_returns_rows(const Job& job) {
  for (const PipelineNode& node : job.nodes) {
    if (node_returns_rows(node)) return true;
  }
  for (const Job& child : job.bodies) {
    if (job_returns_rows(child)) return true;
  }
  return false;
}

// Every node of `job` and of the jobs below it, in pre-order: a job's own nodes, then all
// nodes of its first child job (descendants included), then those of the next. The list
// refers to the nodes in place: it stays valid while the job is neither changed nor freed.
template <JobTree Job>
std::vector<std::reference_wrapper<const PipelineNode>> collect_job_nodes(const Job& job) {
  std::vector<std::reference_wrapper<const PipelineNode>> out;
  out.reserve(job.nodes.size());
  for (const PipelineNode& node : job.nodes) out.emplace_back(node);
  for (const Job& child : job.bodies) {
    auto below = collect_job_nodes(child);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

// The match test of text filters (audit actor and outcome): an absent filter matches every
// value; a present one matches a value of the same length whose bytes are equal once ASCII
// capitals are folded to small letters. Other bytes, UTF-8 sequences included, must be
// identical, and nothing is trimmed, so an empty filter matches only the empty value.
bool text_filter_matches(std::optional<std::string_view> filter, std::string_view value);

}  // namespace sorbel
