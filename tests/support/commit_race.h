#pragma once
// Two commits of one table at once, made deterministic by the "lake-commit" fault point
// (engine/base/process/fault_point.h): the first runner is held right before its commit, after
// it read the table and wrote its files; the second runs to its end meanwhile; then the first
// goes on, and finds the table moved on under it.
//
//   auto [first, second] = testing_race::commit_between(folder_a, env, [&] { return run_b(); });

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "tests/e2e/e2e_support.h"

namespace sorbel::testing_race {

struct CommitRace {
  e2e::ProcResult held;       // the runner held at its first commit
  e2e::ProcResult meanwhile;  // what ran while it waited
};

// Runs the runner on p.json in `held_dir` with `env`, held at its first commit until `meanwhile`
// has ended; how both ended (the held one waited for at most 120 s; a failure is added when it
// never reached its commit or did not end).
inline CommitRace commit_between(const std::filesystem::path& held_dir, e2e::EnvChanges env,
                                 const std::function<e2e::ProcResult()>& meanwhile) {
  const std::filesystem::path release = held_dir / "commit.release";
  std::error_code ec;
  std::filesystem::remove(release, ec);
  std::filesystem::remove(release.string() + ".held", ec);
  env["SORBEL_TEST_HOLD_AT"] = "lake-commit:1:" + release.string();
  e2e::BackgroundProgram run(e2e::runner_bin(), {"--pipeline", "p.json"}, held_dir, env, held_dir / "run.out",
                             held_dir / "run.err");
  CommitRace out;
  if (!run.started()) {
    ADD_FAILURE() << "the runner did not start";
    return out;
  }
  const bool reached = e2e::wait_until(
      [&] { return std::filesystem::exists(release.string() + ".held", ec); },
      std::chrono::seconds(60));
  if (!reached) ADD_FAILURE() << "the held run never reached its commit: " << e2e::read_text(held_dir / "run.err");
  out.meanwhile = meanwhile();
  e2e::write_text(release, "go\n");
  auto ended = run.wait_for(std::chrono::seconds(120));
  if (!ended) ADD_FAILURE() << "the held run did not end";
  out.held = ended.value_or(e2e::ProcResult{});
  return out;
}

}  // namespace sorbel::testing_race
