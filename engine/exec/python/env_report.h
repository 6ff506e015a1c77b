#pragma once
// What `python check` reports: the workspace's Python environment set against its uv.lock,
// as text lines or a JSON document, and whether anything installed contradicts the lock.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/python/env_check.h"
#include "engine/exec/python/environment.h"

namespace sorbel {

struct PythonEnvCheck {
  PythonEnvironment env;
  std::vector<PackageDrift> drift;  // python_env_drift_items of the environment
  // Drift on the installed side (installed_side_drift): a version other than the lock's, or a
  // package the lock does not name. A package only locked does not count: a lock resolves for
  // every platform, so it may simply not apply here.
  std::size_t contradictions = 0;
};

// Reads the environment again (python_env_fingerprint); never fails.
PythonEnvCheck inspect_python_env(const std::filesystem::path& workspace);

// {"workspace" (as given), "environment", "drift": [{"Version"|"Unlocked"|"Missing": {...}}],
// "matches_lock"}, indented, then a line break.
std::string python_env_check_json(const PythonEnvCheck& check, std::string_view workspace);
// The aligned facts (interpreter, python, platform, uv.lock, environment hash, counts), then the
// differences from uv.lock and what to do about them, or that the environment matches.
std::string python_env_check_text(const PythonEnvCheck& check);
// 1 when something installed contradicts the lock, else 0.
int python_env_check_exit_code(const PythonEnvCheck& check);

}  // namespace sorbel
