/*
 * Runs plans, which are ordered steps of pipelines, against a scripted launcher in place of real
 * pipeline runs, and stores them in a workspace file. The launcher's answers drive the outcome of
 * each pipeline, from which the plan's status and summary line follow. The store tests cover
 * saving, replacing, removing and refusing plans. The last test joins the two halves: a plan is
 * loaded by id, run, and reported as one line.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/orchestration/schedules/plans.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// A launcher that answers each pipeline file with a fixed status (default "ok") and records
// the order of the runs.
struct ScriptedLauncher {
  // Keyed by the path the plan maps an entry to, such as "pipelines/a.json", not by the entry "a".
  std::map<std::string, std::string> status;
  std::vector<std::string> ran;

  // The returned function keeps a pointer to this object, so the object must outlive every run
  // that uses it.
  PlanLauncher launcher() {
    return [this](const std::string& file) -> std::expected<PlanPipelineResult, std::string> {
      ran.push_back(file);
      auto it = status.find(file);
      if (it == status.end()) return PlanPipelineResult{"ok", std::nullopt};
      // "refused" stands for a run that never started and comes back as an unexpected value, while
      // "error" is a run that started and failed. Both must end as a failed pipeline with their
      // text.
      if (it->second == "refused") return std::unexpected(std::string("no pool slot"));
      if (it->second == "error") return PlanPipelineResult{"error", std::string("boom")};
      // Other statuses, such as "cancelled", pass without an error text, so the message expected
      // for them has to come from run_plan.
      return PlanPipelineResult{it->second, std::nullopt};
    };
  }
};

// Flattens the steps to entries like "a:failed(boom)", in plan order. The brackets appear only
// when there is an error text.
std::vector<std::string> statuses(const PlanRun& run) {
  std::vector<std::string> out;
  for (const auto& step : run.steps)
    for (const auto& p : step.pipelines) out.push_back(p.pipeline + ":" + p.status + (p.error ? "(" + *p.error + ")" : ""));
  return out;
}

TEST(PlanRuns, StopOnFailureSkipsTheLaterSteps) {
  struct Case {
    std::string name;
    bool stop_on_failure;
    // Unset leaves the choice to the plan's stop_on_failure. A set value overrides it for this
    // step.
    std::optional<bool> continue_first;
    std::string a_status;
    std::vector<std::string> outcomes;
    std::string run_status;
    std::string summary;
  };
  // A failure does not stop its own step: b still runs after a, and only c in the next step is
  // skipped, hence 2 of 3. Going on after a failure lets c run, yet the plan still ends as failed.
  // A refused launch counts among the pipelines that ran.
  const std::vector<Case> cases = {
      {"stop", true, std::nullopt, "error", {"a:failed(boom)", "b:ok", "c:skipped"}, "failed",
       "sorbel-runner: plan 'nightly' failed (2 of 3 pipelines ran)"},
      {"no stop", false, std::nullopt, "error", {"a:failed(boom)", "b:ok", "c:ok"}, "failed",
       "sorbel-runner: plan 'nightly' failed (3 of 3 pipelines ran)"},
      {"continue", true, true, "error", {"a:failed(boom)", "b:ok", "c:ok"}, "failed",
       "sorbel-runner: plan 'nightly' failed (3 of 3 pipelines ran)"},
      {"explicit no continue", true, false, "refused", {"a:failed(no pool slot)", "b:ok", "c:skipped"}, "failed",
       "sorbel-runner: plan 'nightly' failed (2 of 3 pipelines ran)"},
      // A cancelled run did not do its work: it fails the plan like an error.
      {"cancelled", true, std::nullopt, "cancelled", {"a:failed(the pipeline run was cancelled)", "b:ok", "c:skipped"},
       "failed", "sorbel-runner: plan 'nightly' failed (2 of 3 pipelines ran)"},
      {"all ok", true, std::nullopt, "ok", {"a:ok", "b:ok", "c:ok"}, "ok", "sorbel-runner: plan 'nightly' ok (3 of 3 pipelines ran)"},
  };
  for (const Case& c : cases) {
    Plan plan{"nightly", "Nightly", {{"load", {"a", "b"}, c.continue_first}, {"report", {"c"}, std::nullopt}}, c.stop_on_failure};
    ScriptedLauncher launcher;
    launcher.status["pipelines/a.json"] = c.a_status;
    PlanRun run = run_plan(plan, launcher.launcher());
    EXPECT_EQ(statuses(run), c.outcomes) << c.name;
    EXPECT_EQ(run.status, c.run_status) << c.name;
    EXPECT_EQ(plan_run_summary(run), c.summary) << c.name;
  }

  // The second entry climbs out of the pipelines folder. It must fail inside run_plan without
  // reaching the launcher, which is why the launcher's record is checked as well as the result.
  Plan plan{"p", "", {{"s", {"a", "../../etc/x"}, std::nullopt}}, false};
  ScriptedLauncher launcher;
  PlanRun run = run_plan(plan, launcher.launcher());
  EXPECT_EQ(launcher.ran, std::vector<std::string>{"pipelines/a.json"});
  EXPECT_EQ(json_to_compact(plan_run_to_value(run)),
            R"({"planId":"p","status":"failed","steps":[{"name":"s","pipelines":[{"pipeline":"a","status":"ok"},)"
            R"({"pipeline":"../../etc/x","status":"failed","error":"pipeline \"../../etc/x\" is outside the workspace's pipelines folder"}]}]})");
}

TEST(PlanRuns, ValidatesAndMapsEntries) {
  // An id of blanks counts as missing, and all problems are reported together, not just the first.
  EXPECT_EQ(validate_plan(Plan{"  ", "", {}, true}),
            (std::vector<std::string>{"a plan needs an id", "a plan needs at least one step"}));
  // Steps are numbered from 1. Each empty or blank name gives its own message, and a name listed
  // three times gives two, one for each repeat.
  Plan messy{"p", "", {{"", {}, std::nullopt}, {"", {"a", "", " "}, std::nullopt}, {"", {"b", "b", "b"}, std::nullopt}}, true};
  EXPECT_EQ(validate_plan(messy), (std::vector<std::string>{"step 1 has no pipelines in it", "step 2 names an empty pipeline",
                                                            "step 2 names an empty pipeline", "step 3 runs b twice at the same time",
                                                            "step 3 runs b twice at the same time"}));
  // Blanks around an entry, a leading pipelines folder with either slash, and the .json ending are
  // all optional spellings of one file.
  for (std::string entry : {"orders", "pipelines/orders", "pipelines\\orders.json", "  orders.json "})
    EXPECT_EQ(plan_pipeline_path(entry), "pipelines/orders.json") << entry;
}

TEST(PlanStore, SavesSortedReplacesAndRemoves) {
  ScratchDir ws;
  // A workspace without a plans file has no plans, which is not an error.
  auto none = load_plans(ws.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // This plan has neither name nor stopOnFailure. The next save rewrites the whole file, so it
  // comes out below with "" and true filled in.
  write_file(plans_path(ws.path()), R"( [{"id":"zeta","steps":[{"pipelines":["z"]}]}] )");
  ASSERT_TRUE(save_plan(ws.path(), Plan{"nightly", "", {{"", {"orders", "customers"}, std::nullopt}, {"", {"daily_report"}, true}}, true}));
  ASSERT_TRUE(save_plan(ws.path(), Plan{"alpha", "A", {{"only", {"x"}, std::nullopt}}, false}));
  // The same id replaces the stored plan as a whole, and its false for stopping goes with it.
  ASSERT_TRUE(save_plan(ws.path(), Plan{"alpha", "A2", {{"only", {"y"}, std::nullopt}}, true}));
  // Plans are sorted by id. continueOnFailure is written only where a step sets it, stopOnFailure
  // in each plan.
  EXPECT_EQ(read_file(plans_path(ws.path())), R"([
  {
    "id": "alpha",
    "name": "A2",
    "steps": [
      {
        "name": "only",
        "pipelines": [
          "y"
        ]
      }
    ],
    "stopOnFailure": true
  },
  {
    "id": "nightly",
    "name": "",
    "steps": [
      {
        "name": "",
        "pipelines": [
          "orders",
          "customers"
        ]
      },
      {
        "name": "",
        "pipelines": [
          "daily_report"
        ],
        "continueOnFailure": true
      }
    ],
    "stopOnFailure": true
  },
  {
    "id": "zeta",
    "name": "",
    "steps": [
      {
        "name": "",
        "pipelines": [
          "z"
        ]
      }
    ],
    "stopOnFailure": true
  }
])");
  ASSERT_TRUE(remove_plan(ws.path(), "nightly"));
  auto left = load_plans(ws.path());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ(left->at(1).id, "zeta");

  // bad_request separates a plan the caller must correct from trouble with the stored file. The
  // messages are joined with "; ".
  auto refused = save_plan(ws.path(), Plan{"", "", {}, true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().bad_request);
  EXPECT_EQ(refused.error().message, "a plan needs an id; a plan needs at least one step");

  // A broken file is never replaced.
  write_file(plans_path(ws.path()), "[{\"id\": 1}]");
  // The plan itself is valid, so the refusal can come only from the file, where an id is a number.
  auto broken = save_plan(ws.path(), Plan{"b", "", {{"", {"x"}, std::nullopt}}, true});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().bad_request);
  EXPECT_TRUE(broken.error().message.starts_with("parse " + plans_path(ws.path()).string() + ": ")) << broken.error().message;
  EXPECT_EQ(read_file(plans_path(ws.path())), "[{\"id\": 1}]");
}

TEST(PlanStore, ScheduledPlanLines) {
  ScratchDir ws;
  ScriptedLauncher launcher;
  // A schedule may name a plan that is gone. The answer is a line to print, and nothing is
  // launched.
  EXPECT_EQ(run_scheduled_plan(ws.path(), "nightly", launcher.launcher()),
            "sorbel-runner: schedule fires plan 'nightly', which does not exist");
  ASSERT_TRUE(save_plan(ws.path(), Plan{"nightly", "", {{"", {"a", "b"}, std::nullopt}, {"", {"c"}, std::nullopt}}, true}));
  launcher.status["pipelines/b.json"] = "error";
  EXPECT_EQ(run_scheduled_plan(ws.path(), "nightly", launcher.launcher()),
            "sorbel-runner: plan 'nightly' failed (2 of 3 pipelines ran)");
  // The launcher is shared with the earlier call, so this also shows that the missing plan started
  // no run. c is absent because b failed in the step before.
  EXPECT_EQ(launcher.ran, (std::vector<std::string>{"pipelines/a.json", "pipelines/b.json"}));
  write_file(plans_path(ws.path()), "{");
  EXPECT_TRUE(run_scheduled_plan(ws.path(), "nightly", launcher.launcher())
                  .starts_with("sorbel-runner: scheduled plan 'nightly': parse " + plans_path(ws.path()).string()));
}

}  // namespace
}  // namespace sorbel
