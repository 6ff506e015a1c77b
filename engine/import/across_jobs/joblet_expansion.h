#pragma once
// Joblet expansion: a joblet is a reusable piece of a job stored in its own file, used inside
// other jobs as one call node. The import replaces every such node by a copy of the joblet's
// nodes and edges, so the written pipeline runs the joblet's work inline; expanded joblets are
// then not written on their own.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

enum class JobletPortRole { Input, Output };

// The port role of a joblet's placeholder node (no component id, label beginning "INPUT" or
// else "OUTPUT"); none for every other node.
std::optional<JobletPortRole> joblet_port_role(const PipelineNode& node);

// (node id, role) of every port node, in node order.
std::vector<std::pair<std::string, JobletPortRole>> joblet_port_nodes(const std::vector<PipelineNode>& nodes);

// False only for a ReturnsRows finding about `node`: a call that an expansion replaced no
// longer stands for a child job.
bool issue_survives_expansion(const ImportIssue& issue, std::string_view node);

// A joblet that uses itself, directly or through other joblets, would be expanded without end:
// a call of a joblet met again inside its own expansion (or in the joblet's own file) is left as
// a call with a finding that names the loop; so is a call nested deeper than `nesting`, or one
// met after `expansions` expansions in its job.
struct JobletLimits {
  std::size_t nesting = 16;
  std::size_t expansions = 1000;
};

// Expands the joblet calls of every job (in the given order, joblets included) in place and
// returns the keys ("{name}.json") of the joblets to leave out of the output: those expanded
// into a job that no other job expanded (a job that is written), where their work and findings
// live on. A joblet that uses itself, or one used only by such joblets, is not left out. A
// joblet is a job with at least one port node; a call is a node whose "pipelineRef" names one.
// Only a job's own nodes are searched, not its loop bodies.
std::set<std::string> expand_joblets(std::span<TalendJob* const> jobs, const JobletLimits& limits = {});

}  // namespace sorbel
