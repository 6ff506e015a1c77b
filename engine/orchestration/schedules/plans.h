#pragma once
// Plans: named, ordered steps of pipelines kept in `<workspace>/plans.json` (the Plan and Step
// records and their JSON forms are in operational_forms.h). This file holds the store's load,
// check, save and removal, the mapping of a step's entry to its pipeline file, and the run of
// a plan through a launcher that the console supplies, with its outcome records.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/forms/operational_forms.h"

namespace sorbel {

std::filesystem::path plans_path(const std::filesystem::path& workspace);

// The stored plans in file order. A missing or blank file is no plans. Errors: "read {path}:
// {reason}" or "parse {path}: {reader message with line and column}".
std::expected<std::vector<Plan>, std::string> load_plans(const std::filesystem::path& workspace);

// Every problem of the plan, in order; empty when it may be saved.
std::vector<std::string> validate_plan(const Plan& plan);

// "pipelines/{name}.json" for an entry written as name, pipelines/name, pipelines\name or with
// ".json", surrounding blanks trimmed.
std::string plan_pipeline_path(std::string_view entry);

struct PlanStoreError {
  bool bad_request = false;  // the plan itself was refused, not the store
  std::string message;
};

// Checks the plan (problems joined by "; ", a bad request), then under the store lock "plans"
// loads the list, replaces every plan with the same id, sorts by id and writes the file through
// a new file and a rename ("write {temporary}: {}" or "install {path}: {}").
std::expected<void, PlanStoreError> save_plan(const std::filesystem::path& workspace, const Plan& plan);
// Removes every plan with the id, the others kept in their order, the same way.
std::expected<void, PlanStoreError> remove_plan(const std::filesystem::path& workspace, std::string_view id);

struct PipelineOutcome {
  std::string pipeline;  // the entry as written in the step
  std::string status;    // "ok", "failed" or "skipped"
  std::optional<std::string> error;
};

struct StepOutcome {
  std::string name;
  std::vector<PipelineOutcome> pipelines;
};

struct PlanRun {
  std::string planId;
  std::string status;  // "ok", or "failed" once any pipeline failed
  std::vector<StepOutcome> steps;
};

// What the launcher made of one pipeline run: its status word ("ok", "error", "cancelled")
// and error text. A run that could not be started is the launcher's error instead.
struct PlanPipelineResult {
  std::string status;
  std::optional<std::string> error;
};
// Runs the pipeline file (workspace-relative, from plan_pipeline_path) to its end.
using PlanLauncher = std::function<std::expected<PlanPipelineResult, std::string>(const std::string& pipeline_file)>;

// Runs the steps in order, each entry to its end in order. Only a run whose status is "ok"
// counts as ok: "error", "cancelled" and anything else fail it. After a step with a failure,
// when the plan stops on failure and the step does not continue on failure, every later entry
// is "skipped". An entry whose file would lie outside the pipelines folder is not launched.
PlanRun run_plan(const Plan& plan, const PlanLauncher& launch);

Json plan_run_to_value(const PlanRun& run);

// "sorbel-runner: plan '{}' {} ({} of {} pipelines ran)".
std::string plan_run_summary(const PlanRun& run);

// A schedule's firing of a plan: loads the plans, runs the first plan with the id, and gives
// the console line: the summary, "sorbel-runner: schedule fires plan '{}', which does not
// exist", or "sorbel-runner: scheduled plan '{}': {}" when the plans cannot be read.
std::string run_scheduled_plan(const std::filesystem::path& workspace, std::string_view plan_id,
                               const PlanLauncher& launch);

}  // namespace sorbel
