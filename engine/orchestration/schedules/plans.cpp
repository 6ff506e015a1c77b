/*
 * Keeps the workspace's plans in one JSON file and runs a plan through a launcher the caller
 * supplies. Saving and removing both go through change_plans, which holds the store lock across
 * load, edit and write; loading alone takes no lock. run_plan works only on the Plan it is given:
 * it turns each entry into a pipeline path, launches it and collects the outcomes, which
 * plan_run_to_value and plan_run_summary then render. run_scheduled_plan joins the two halves,
 * loading the list and running one plan from it.
 */
#include "engine/orchestration/schedules/plans.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/store_file.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// 16 MiB (16 * 1,048,576 bytes), the size limit load_plans hands to read_store_text.
constexpr std::size_t kMaxPlansBytes = 16u << 20;

// Whether the entry's file stays inside the pipelines folder: no absolute name, no ".." part.
bool stays_in_pipelines_folder(std::string_view file) {
  // The test looks at the name alone, not at the disk, so "pipelines/a/../b.json" is refused
  // although it would resolve inside the folder.
  const fs::path p{std::string(file)};
  if (p.is_absolute()) return false;
  // Walking the path part by part means only a whole part ".." is refused; a name such as
  // "a..b.json" passes.
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

std::expected<void, PlanStoreError> write_plans(const fs::path& workspace, std::vector<Plan> plans) {
  auto written = write_file_atomically(plans_path(workspace), plans_to_json_pretty(plans), true);
  if (!written) {
    // The false flag marks a fault of the store, so callers can tell it from a plan refused by
    // validate_plan.
    const auto& e = written.error();
    return std::unexpected(PlanStoreError{
        false, fmt::format("{} {}: {}", e.placing ? "install" : "write", e.path.string(), e.code.message())});
  }
  return {};
}

template <class Change>
std::expected<void, PlanStoreError> change_plans(const fs::path& workspace, Change&& change) {
  // The lock comes before the load, so the edit starts from the latest list, and it is held until
  // the write has returned.
  auto lock = acquire_store_lock(workspace, "plans");
  if (!lock) return std::unexpected(PlanStoreError{false, lock.error().message()});
  auto plans = load_plans(workspace);
  // A file that cannot be read or parsed ends the change here; going on with an empty list would
  // overwrite the plans still in it.
  if (!plans) return std::unexpected(PlanStoreError{false, plans.error()});
  change(*plans);
  return write_plans(workspace, std::move(*plans));
}

}  // namespace

fs::path plans_path(const fs::path& workspace) { return workspace / "plans.json"; }

std::expected<std::vector<Plan>, std::string> load_plans(const fs::path& workspace) {
  const fs::path path = plans_path(workspace);
  auto text = read_store_text(path, kMaxPlansBytes);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error().reason));
  // Two layers: the outer one is a read error, the inner one is empty when there is no text to
  // parse.
  if (!*text) return std::vector<Plan>{};
  auto plans = plans_from_json(**text);
  if (!plans) return std::unexpected(fmt::format("parse {}: {}", path.string(), plans.error()));
  return plans;
}

std::vector<std::string> validate_plan(const Plan& plan) {
  std::vector<std::string> problems;
  if (trim_view(plan.id).empty()) problems.emplace_back("a plan needs an id");
  if (plan.steps.empty()) problems.emplace_back("a plan needs at least one step");
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const Step& step = plan.steps[i];
    if (step.pipelines.empty()) {
      problems.push_back(fmt::format("step {} has no pipelines in it", i + 1));
      continue;
    }
    for (const std::string& entry : step.pipelines)
      if (trim_view(entry).empty()) problems.push_back(fmt::format("step {} names an empty pipeline", i + 1));
  }
  // A second pass, so duplicate messages follow all the messages about missing or empty entries.
  // Each entry is compared only with those before it: a, a, a in one step gives two messages, for
  // the second and the third.
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& entries = plan.steps[i].pipelines;
    for (std::size_t j = 0; j < entries.size(); ++j)
      if (std::find(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(j), entries[j]) !=
          entries.begin() + static_cast<std::ptrdiff_t>(j))
        problems.push_back(fmt::format("step {} runs {} twice at the same time", i + 1, entries[j]));
  }
  return problems;
}

std::string plan_pipeline_path(std::string_view entry) {
  // One prefix (ten characters in either spelling) and one suffix are taken off and then put back
  // in a single form: " pipelines\sales/daily.json " and "sales/daily" both give
  // "pipelines/sales/daily.json".
  std::string_view rest = trim_view(entry);
  if (rest.starts_with("pipelines/")) rest.remove_prefix(10);
  else if (rest.starts_with("pipelines\\")) rest.remove_prefix(10);
  if (rest.ends_with(".json")) rest.remove_suffix(5);
  return fmt::format("pipelines/{}.json", rest);
}

std::expected<void, PlanStoreError> save_plan(const fs::path& workspace, const Plan& plan) {
  auto problems = validate_plan(plan);
  // Refused before change_plans is called, so a bad plan neither waits for the lock nor rewrites
  // the file.
  if (!problems.empty()) {
    std::string joined;
    for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return std::unexpected(PlanStoreError{true, std::move(joined)});
  }
  return change_plans(workspace, [&](std::vector<Plan>& plans) {
    // Erasing and then appending makes save both insert and replace. The stable sort keeps other
    // plans that share an id in their file order, which matters because run_scheduled_plan takes
    // the first.
    std::erase_if(plans, [&](const Plan& p) { return p.id == plan.id; });
    plans.push_back(plan);
    std::stable_sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) { return a.id < b.id; });
  });
}

std::expected<void, PlanStoreError> remove_plan(const fs::path& workspace, std::string_view id) {
  // An id that matches nothing still rewrites the file and counts as success.
  return change_plans(workspace, [&](std::vector<Plan>& plans) {
    std::erase_if(plans, [&](const Plan& p) { return p.id == id; });
  });
}

PlanRun run_plan(const Plan& plan, const PlanLauncher& launch) {
  PlanRun run{plan.id, "ok", {}};
  bool stopped = false;
  for (const Step& step : plan.steps) {
    StepOutcome outcome{step.name, {}};
    bool step_failed = false;
    for (const std::string& entry : step.pipelines) {
      if (stopped) {
        // Skipped entries are recorded, not dropped, so the outcome lists every entry of the plan
        // and the summary's total includes them.
        outcome.pipelines.push_back({entry, "skipped", std::nullopt});
        continue;
      }
      const std::string file = plan_pipeline_path(entry);
      std::optional<std::string> error;
      if (!stays_in_pipelines_folder(file)) {
        // A refused entry counts as a failure like any other, so it can stop the plan too.
        error = fmt::format("pipeline {} is outside the workspace's pipelines folder", debug_quoted(entry));
      } else if (auto result = launch(file); !result) {
        error = result.error();
      } else if (result->status != "ok") {
        // Success is only what the run reports as "ok": a cancelled run did not do its work.
        if (result->error) error = *result->error;
        else if (result->status == "error") error = "the pipeline failed";
        else if (result->status == "cancelled") error = "the pipeline run was cancelled";
        else error = fmt::format("the pipeline ended with status {}", debug_quoted(result->status));
      }
      if (error) {
        step_failed = true;
        // Never set back to "ok", so a plan that carries on past a failure still ends as "failed".
        run.status = "failed";
        outcome.pipelines.push_back({entry, "failed", std::move(error)});
      } else {
        outcome.pipelines.push_back({entry, "ok", std::nullopt});
      }
    }
    // Decided after the whole step, so its remaining entries still run: if a fails in step [a, b],
    // b is launched and only the next step is skipped. Anything but an explicit true in
    // continueOnFailure lets the plan stop.
    if (!stopped && step_failed && plan.stopOnFailure && step.continueOnFailure != true) stopped = true;
    run.steps.push_back(std::move(outcome));
  }
  return run;
}

Json plan_run_to_value(const PlanRun& run) {
  Json steps = Json::array();
  for (const StepOutcome& step : run.steps) {
    Json pipelines = Json::array();
    for (const PipelineOutcome& p : step.pipelines) {
      Json o = Json::object();
      o["pipeline"] = p.pipeline;
      o["status"] = p.status;
      // The key is left out, not written as null, when there is no error.
      if (p.error) o["error"] = *p.error;
      pipelines.push_back(std::move(o));
    }
    Json s = Json::object();
    s["name"] = step.name;
    s["pipelines"] = std::move(pipelines);
    steps.push_back(std::move(s));
  }
  Json out = Json::object();
  out["planId"] = run.planId;
  out["status"] = run.status;
  out["steps"] = std::move(steps);
  return out;
}

std::string plan_run_summary(const PlanRun& run) {
  std::size_t total = 0;
  std::size_t ran = 0;
  for (const StepOutcome& step : run.steps)
    for (const PipelineOutcome& p : step.pipelines) {
      ++total;
      // Failed entries count as run, even one refused before launch: one ok, one failed and one
      // skipped reads "2 of 3 pipelines ran".
      if (p.status != "skipped") ++ran;
    }
  return fmt::format("sorbel-runner: plan '{}' {} ({} of {} pipelines ran)", run.planId, run.status, ran, total);
}

std::string run_scheduled_plan(const fs::path& workspace, std::string_view plan_id, const PlanLauncher& launch) {
  auto plans = load_plans(workspace);
  if (!plans) return fmt::format("sorbel-runner: scheduled plan '{}': {}", plan_id, plans.error());
  auto it = std::find_if(plans->begin(), plans->end(), [&](const Plan& p) { return p.id == plan_id; });
  if (it == plans->end()) return fmt::format("sorbel-runner: schedule fires plan '{}', which does not exist", plan_id);
  return plan_run_summary(run_plan(*it, launch));
}

}  // namespace sorbel
