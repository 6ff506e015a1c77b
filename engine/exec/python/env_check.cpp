/*
 * Compares the Python packages installed for a workspace with those its uv.lock pins, and turns
 * the differences into a verdict that passes, warns or fails. Control runs in one direction: the
 * environment is read into a record, the record is reduced to a list of drift items, and the
 * verdict is chosen from that list. Only the reading step touches the workspace or starts a
 * process. The verdict step still consults the current engine settings, so the same record can be
 * judged differently once a named interpreter or the drift allowance is set.
 */
#include "engine/exec/python/env_check.h"

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/sql/text.h"
#include "engine/base/files/file_text.h"
#include "engine/context/engine_settings.h"
#include "engine/exec/python/environment.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Names tolerated when installed but absent from the lock. The match is exact, so "pkg_resources"
// with an underscore would be reported.
constexpr std::array<std::string_view, 5> kToolingPackages = {"pip", "setuptools", "wheel",
                                                              "pkg-resources", "distribute"};

std::vector<PythonPackage> packages(const std::vector<PythonPackagePair>& pairs) {
  std::vector<PythonPackage> out;
  out.reserve(pairs.size());
  for (const auto& [name, version] : pairs) out.push_back({name, version});
  return out;
}

constexpr std::chrono::seconds kVersionTimeLimit{30};

// The first line an interpreter prints for --version, or empty when it does not run; Cancelled
// when `cancel` stopped it.
Result<std::string> interpreter_version(const std::string& program, const std::atomic<bool>* cancel) {
  ChildSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::ToStdout;  // Python 2 printed its version on standard error
  ChildWatch watch;
  watch.cancel = cancel;
  // An interpreter that hangs (a broken shim, a wrapper waiting on a lock) must not hold the
  // run: past the limit it counts as one that does not run.
  watch.deadline = std::chrono::steady_clock::now() + kVersionTimeLimit;
  auto child = run_child(spec, watch);
  // Cancellation has to be tested before the general failure below, or a stopped run would be
  // taken for an interpreter that does not run and would carry on.
  if (child && child->end == ChildEnd::Cancelled) return cancelled_error();
  if (!child || !child->succeeded()) return std::string();
  const std::string& out = child->out;
  auto nl = out.find('\n');
  // Without a newline, find gives npos and substr keeps the whole output. The view points into a
  // temporary, so it is copied into a string before the statement ends.
  return std::string(trim_view(out.substr(0, nl)));
}

std::optional<std::string> named_interpreter() {
  return current_engine_settings().python_bin;
}

bool drift_allowed() {
  return current_engine_settings().python_allow_drift;
}

// Takes the list by value because the versions are moved out of it. The stable sort keeps equal
// names in their input order, so for a 1.0 followed by a 2.0 the map holds 2.0.
std::map<std::string, std::string> by_name(std::vector<PythonPackage> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::map<std::string, std::string> m;
  for (auto& p : list) m[p.name] = std::move(p.version);  // a later duplicate wins
  return m;
}

}  // namespace

Result<PythonEnvRecord> read_python_env(const fs::path& workspace, const std::atomic<bool>* cancel) {
  PythonEnvRecord record;
  PythonEnvironment env = python_env_fingerprint(workspace);
  record.installed = packages(env.installed);
  record.locked = packages(env.locked);
  // A lock that cannot be read counts as absent, which turns off the whole comparison.
  record.lock_present = read_file_bytes(workspace / "uv.lock").has_value();
  if (env.pythonVersion) record.python_version = "Python " + *env.pythonVersion;
  // A process is started only when the fingerprint gave no version. The version can still be empty
  // afterwards, and no verdict depends on it.
  if (record.python_version.empty()) {
    TRY_ASSIGN(record.python_version,
               interpreter_version(named_interpreter().value_or("python3"), cancel));
  }
  return record;
}

// Lists mismatches and installed-only packages together in name order, then the locked-only ones.
// With a 1.0, pip 24 and x 2 installed, and a 1.1 and b 3 locked, the result is a (mismatch), x
// (installed only), b (locked only); pip is passed over.
std::vector<PackageDrift> python_env_drift_items(const PythonEnvRecord& record) {
  std::vector<PackageDrift> out;
  if (!record.lock_present) return out;
  auto locked = by_name(record.locked);
  auto installed = by_name(record.installed);
  for (const auto& [name, version] : installed) {
    auto it = locked.find(name);
    if (it != locked.end()) {
      // Versions are compared as text, so "1.0" and "1.0.0" are a mismatch. Tooling packages get
      // no exemption here: a locked pip must match too.
      if (it->second != version) out.push_back({DriftKind::Mismatch, name, version, it->second});
    } else if (std::find(kToolingPackages.begin(), kToolingPackages.end(), name) ==
               kToolingPackages.end()) {
      out.push_back({DriftKind::InstalledOnly, name, version, ""});
    }
  }
  for (const auto& [name, version] : locked)
    if (!installed.contains(name)) out.push_back({DriftKind::LockedOnly, name, "", version});
  return out;
}

// Keeps the differences that can fail a run; a package that is merely missing from the environment
// leads to a warning at most.
std::vector<PackageDrift> installed_side_drift(const std::vector<PackageDrift>& drift) {
  std::vector<PackageDrift> out;
  for (const auto& d : drift)
    if (d.kind != DriftKind::LockedOnly) out.push_back(d);
  return out;
}

std::string python_env_drift_lines(const std::vector<PackageDrift>& drift) {
  std::string out;
  for (const auto& d : drift) {
    if (!out.empty()) out += '\n';
    switch (d.kind) {
      case DriftKind::Mismatch:
        out += fmt::format("  {}: installed {}, locked {}", d.name, d.installed, d.locked);
        break;
      case DriftKind::InstalledOnly:
        out += fmt::format("  {}: installed {}, not in the lock", d.name, d.installed);
        break;
      case DriftKind::LockedOnly:
        out += fmt::format("  {}: locked {}, not installed", d.name, d.locked);
        break;
    }
  }
  return out;
}

PythonEnvVerdict check_python_env_record(const fs::path& workspace, const PythonEnvRecord& record) {
  // Must come before the drift comparison: with nothing installed every item is locked-only, which
  // would give just a warning. A named interpreter or the drift allowance skips this failure and
  // leads to that warning instead.
  if (record.lock_present && record.installed.empty() && !named_interpreter() && !drift_allowed()) {
    return {VerdictKind::Fail,
            fmt::format(
                "python: {} declares a locked environment (uv.lock) but nothing is installed in "
                ".venv, so this target is not prepared. Run `sorbel-runner python prepare` on "
                "this machine before the pipeline runs, or point SORBEL_PYTHON_BIN at the "
                "interpreter you mean. Without one of those the run would use whatever Python "
                "the machine happens to have, which is what committing a lock file exists to "
                "rule out.",
                workspace.string())};
  }
  auto drift = python_env_drift_items(record);
  if (drift.empty()) return {};
  auto installed_side = installed_side_drift(drift);
  // The warning lists the full drift, including locked-only packages, while the failure below
  // lists just the items that caused it.
  if (installed_side.empty() || drift_allowed()) {
    return {VerdictKind::Warn,
            fmt::format("python: the workspace environment differs from uv.lock:\n{}",
                        python_env_drift_lines(drift))};
  }
  return {VerdictKind::Fail,
          fmt::format("python: the workspace .venv is not the environment uv.lock describes, so "
                      "this run would not be the run the lock says it is:\n{}\n\nRun "
                      "`sorbel-runner python prepare` to rebuild it from the lock, or set "
                      "SORBEL_PYTHON_ALLOW_DRIFT=1 to run anyway.",
                      python_env_drift_lines(installed_side))};
}

// An error here comes from a cancelled version probe; an environment that fails the check is
// returned as a verdict, not as an error.
Result<PythonEnvVerdict> check_python_env(const fs::path& workspace, const std::atomic<bool>* cancel) {
  TRY_ASSIGN(PythonEnvRecord record, read_python_env(workspace, cancel));
  return check_python_env_record(workspace, record);
}

}  // namespace sorbel
