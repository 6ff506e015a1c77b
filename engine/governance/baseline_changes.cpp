#include "engine/governance/baseline_changes.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/file.h"
#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/context/workspace/state_mutation_gate.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/records/audit_log.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A refused change of saved state shows as a Config error whatever the gate's own kind.
Result<void> baseline_mutation_allowed(const fs::path& workspace) {
  if (auto gate = check_state_mutation_policy(workspace); !gate)
    return std::unexpected(EngineError::config(gate.error().message()));
  return {};
}

// Accept and clear read the history, then replace or remove it: the runner, the console and
// the MCP server each may do so, so one node's changes are serialised by a store lock named
// after the file they change (two names that sanitise alike share it).
Result<StoreLock> lock_baseline_file(const fs::path& workspace, const std::string& pipeline,
                                     const std::string& node) {
  const fs::path file = baseline_profiles_path(workspace, pipeline, node).lexically_relative(workspace);
  return acquire_store_lock(workspace, utf8_lossy(file.generic_string()));
}

}  // namespace

Result<BaselineReport> accept_baseline(const fs::path& workspace, const std::string& pipeline,
                                       const std::string& node, std::uint64_t history) {
  TRY(baseline_mutation_allowed(workspace));
  auto observed = read_json_file(baseline_observed_path(workspace, pipeline, node));
  if (!observed)
    return std::unexpected(EngineError::config(fmt::format(
        "baseline: {}/{} has no measured profile to accept. Run the pipeline first - accepting is promoting what a "
        "run saw, not inventing a number.",
        pipeline, node)));
  if (!observed->is_object() || !observed->contains("profile"))
    return std::unexpected(
        EngineError::config(fmt::format("baseline: {}/{} observation has no profile", pipeline, node)));
  // Taken once there is something to accept, so that a call that fails leaves no lock folder.
  TRY_ASSIGN(StoreLock held, lock_baseline_file(workspace, pipeline, node));
  const std::vector<Json> old_list = load_accepted_profiles(workspace, pipeline, node);
  std::vector<Json> new_list = old_list;
  new_list.push_back((*observed)["profile"]);
  const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(history, 1));
  if (new_list.size() > keep) new_list.erase(new_list.begin(), new_list.end() - static_cast<std::ptrdiff_t>(keep));

  const fs::path target = baseline_profiles_path(workspace, pipeline, node);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return std::unexpected(EngineError::config(
        fmt::format("baseline: {}: {}", utf8_lossy(target.parent_path().string()), ec.message())));
  Json doc = Json::object();
  doc["profiles"] = Json(new_list);
  // Through an exclusively created temporary file and a rename: a reader sees the old history
  // or the new one, and nothing planted beside it is ever opened.
  if (auto written = write_file_atomically(target, json_to_pretty(doc), true); !written)
    return std::unexpected(EngineError::config(fmt::format(
        "baseline: write {}: {}", utf8_lossy(written.error().path.string()), written.error().code.message())));
  (void)record_audit_entry(workspace, "baseline.accept", fmt::format("{}/{}", pipeline, node),
                           fmt::format("was {} - now {}", baseline_profiles_summary(old_list),
                                       baseline_profiles_summary(new_list)));
  return baseline_report(workspace, pipeline, node);
}

Result<std::size_t> clear_baseline(const fs::path& workspace, const std::string& pipeline,
                                   const std::string& node) {
  TRY(baseline_mutation_allowed(workspace));
  TRY_ASSIGN(StoreLock held, lock_baseline_file(workspace, pipeline, node));
  const std::vector<Json> old_list = load_accepted_profiles(workspace, pipeline, node);
  const fs::path target = baseline_profiles_path(workspace, pipeline, node);
  std::error_code ec;
  fs::remove(target, ec);
  if (ec)
    return std::unexpected(
        EngineError::config(fmt::format("baseline: {}: {}", utf8_lossy(target.string()), ec.message())));
  (void)record_audit_entry(workspace, "baseline.clear", fmt::format("{}/{}", pipeline, node),
                           fmt::format("cleared {}", baseline_profiles_summary(old_list)));
  return old_list.size();
}

}  // namespace sorbel
