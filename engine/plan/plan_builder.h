#pragma once
// Turns a pipeline document into the ordered stages of a run.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_branches.h"
#include "engine/plan/plan_columns.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Checks the graph (names, cycles), orders it and compiles every node. `whole_pipeline` is set
// when the whole plan will run in one DuckDB session.
Result<RunPlan> build_plan(const PipelineDoc& doc, bool whole_pipeline);

// What a build works out from the whole graph before it compiles any node.
struct PlanGraph {
  std::vector<std::string> run_order;                  // every node id, dependencies first
  std::map<std::string, NodeInputs> inputs;            // by target node id
  std::map<std::string, std::uint64_t> consumer_counts;  // weighted reads by relation name
  std::set<std::string> reject_feeders;
  std::map<std::string, std::string> first_main_source;  // node id -> first "main" upstream id
  std::set<std::string> parallel_members;
  std::map<std::string, ParallelizePlan> parallelize;  // by ctl.parallelize node id
  std::vector<std::string> outputs;                    // terminal node ids, in run order
  ColumnSets column_sets;                               // by node id; an unknown set is absent or nullopt
};

// The graph steps of build_plan: SQL-name check, run order with the cycle check, inputs,
// consumer counts and reject feeders, and the terminal outputs. Config errors as build_plan.
Result<PlanGraph> analyze_plan_graph(const PipelineDoc& doc);

// Column names of the nearest node up the chain of first "main" inputs of `node_id` that
// declares a schema; empty when there is none.
std::vector<std::string> upstream_schema_names(const PipelineDoc& doc, const PlanGraph& graph,
                                               const std::string& node_id);

}  // namespace sorbel
