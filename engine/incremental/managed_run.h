#pragma once
// Managed runs: one complete, recorded execution of a pipeline for a backfill slice.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/doc/pipeline_doc.h"
#include "engine/records/forms/operational_forms.h"
#include "engine/orchestration/resource_pools.h"

namespace sorbel {

struct ManagedRunOutcome {
  bool completed = false;
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> rows;  // completed
  std::string message;                // failed
};

using PrepareStep = std::function<std::optional<std::string>(PipelineDoc&)>;

// Runs the slice's pipeline document as one recorded run. `below_admin`: the run is started on
// the word of someone below admin (a backfill an operator asked for), and its context says so
// (EngineContext::below_admin): its targets stay inside the workspace and out of its pipelines
// folder, and every sub-pipeline it starts must be a deployed one. The slice's parameters are
// the engine's own (computed from the pipeline's partitioning or its chunk plan), not the
// caller's, and are taken as an admin's.
ManagedRunOutcome run_pipeline_managed(const std::filesystem::path& workspace,
                                       const std::filesystem::path& duckdb_bin,
                                       const PrepareStep& prepare, PipelineDoc doc,
                                       const std::filesystem::path& pipeline_path,
                                       const std::string& pipeline_name,
                                       const std::string& parent_run_id, const PartitionRun& slice,
                                       const std::optional<std::string>& release_id,
                                       const PoolTable* pools,
                                       const std::string& trigger, bool below_admin = false);

// "run-{trigger}-{name with [^A-Za-z0-9_] -> -}-{unix ms}", with "-2", "-3", ... appended when
// this process already made the same id, so runs started in the same millisecond never share
// a receipt.
std::string new_run_id(const std::string& pipeline_name, const std::string& trigger);

}  // namespace sorbel
