#pragma once
// The write side of data baselines (data_baselines.h): accepting what the last run measured as
// the newest normal profile of a node, and forgetting a node's accepted history. Both are
// hand-made changes of saved state: each passes the workspace's state-mutation policy first
// and, once done, is recorded in the audit log with the value it replaced.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/error.h"
#include "engine/governance/data_baselines.h"

namespace sorbel {

// Appends the observed profile of `node` to its accepted history, keeping the newest
// `history` profiles (at least one), and returns the node's report afterwards. The accepted
// document is replaced through an exclusively created temporary file and a rename. Audit:
// "baseline.accept" on "{pipeline}/{node}", "was {summary} - now {summary}". Config errors:
// the policy gate's message (whatever its kind); "baseline: {pipeline}/{node} has no measured
// profile to accept. Run the pipeline first - accepting is promoting what a run saw, not
// inventing a number."; "baseline: {pipeline}/{node} observation has no profile" (the observed
// document is no object or lacks "profile"); "baseline: {folder}: {reason}" and "baseline:
// write {file}: {reason}" when the document cannot be written.
Result<BaselineReport> accept_baseline(const std::filesystem::path& workspace,
                                       const std::string& pipeline, const std::string& node,
                                       std::uint64_t history);

// Removes the node's accepted document (none there is no error) and returns how many profiles
// it held. Audit: "baseline.clear" on "{pipeline}/{node}", "cleared {summary}". Config errors:
// the policy gate's message; "baseline: {file}: {reason}" when the file cannot be removed.
Result<std::size_t> clear_baseline(const std::filesystem::path& workspace,
                                   const std::string& pipeline, const std::string& node);

}  // namespace sorbel
