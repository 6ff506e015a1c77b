#pragma once
// The two steps of the plan builder that rearrange the graph itself: the branches of
// ctl.parallelize nodes, each written out as a pipeline of its own, and the DuckLake publish
// groups, whose sinks must commit in one transaction at the end of the plan.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_columns.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The native step kind of a ctl.parallelize stage. Its settings are {"branches": [text, ...],
// "max_concurrency": n}; each branch text holds "${__PSNAP__}" where the runner puts the path
// of the snapshot of the parallelize node's input.
inline constexpr const char* kParallelizeStepKind = "run_parallelize";

// What one ctl.parallelize node fans out to.
struct ParallelizePlan {
  std::vector<std::string> branches;  // one compact pipeline document per branch
  std::uint64_t max_concurrency = 0;  // 0: not set
  std::vector<std::string> members;   // every branch node, branch by branch
};

struct ParallelBranches {
  std::map<std::string, ParallelizePlan> by_node;  // by ctl.parallelize node id
  std::set<std::string> members;                   // union over all parallelize nodes
};

// Finds the branches of every enabled ctl.parallelize node (document order), proves them
// independent of each other and of the rest of the graph, and writes each one as a pipeline
// whose first node is a Parquet source with the parallelize node's id reading the snapshot.
// `data_edges` are the document's data-flow edges in document order. Config errors.
Result<ParallelBranches> plan_parallel_branches(const PipelineDoc& doc,
                                                const std::vector<const PipelineEdge*>& data_edges,
                                                const PlanNodeIndex& nodes);

// The native step the stage of a ctl.parallelize node carries.
NativeStage parallelize_native_stage(const ParallelizePlan& plan);

// Checks every DuckLake publish group (members all in this plan, one catalog), strips the
// per-stage DETACH of the destination and, from the second member on, the repeated ATTACH, so
// the members can share one transaction, and moves the grouped stages to the end of the plan
// (stable). Changes `stages` only when it succeeds. Config errors.
Result<void> check_publish_groups(const PipelineDoc& doc, std::vector<PlanStage>& stages,
                                  const std::set<std::string>& parallel_members);

}  // namespace sorbel
