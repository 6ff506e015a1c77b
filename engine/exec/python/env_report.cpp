/*
 * Compares the installed packages with the locked ones and renders the result for people, for
 * programs and as an exit code. inspect_python_env takes one fingerprint, hands its lists to the
 * shared drift functions and stores the outcome in a PythonEnvCheck. The JSON, text and exit code
 * functions work from that value alone, apart from the interpreter line of the text, which also
 * looks at the engine settings.
 */
#include "engine/exec/python/env_report.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/context/engine_settings.h"

namespace sorbel {

namespace {

// An unset value becomes an explicit null, so its key stays in the document.
Json python_optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json python_pairs_json(const std::vector<PythonPackagePair>& pairs) {
  Json out = Json::array();
  for (const auto& [name, version] : pairs) out.push_back(Json::array({name, version}));
  return out;
}

std::vector<PythonPackage> python_packages_of(const std::vector<PythonPackagePair>& pairs) {
  std::vector<PythonPackage> out;
  for (const auto& [name, version] : pairs) out.push_back({name, version});
  return out;
}

// Each item is an object with one key that names the kind, for example {"Version": {"name":
// "numpy", "installed": "1.26.0", "locked": "2.0.1"}}. Only the fields that apply to the kind are
// written.
Json python_drift_json(const std::vector<PackageDrift>& drift) {
  Json items = Json::array();
  for (const auto& d : drift) {
    Json item = Json::object();
    switch (d.kind) {
      case DriftKind::Mismatch:
        item["Version"] = Json{{"name", d.name}, {"installed", d.installed}, {"locked", d.locked}};
        break;
      case DriftKind::InstalledOnly:
        item["Unlocked"] = Json{{"name", d.name}, {"installed", d.installed}};
        break;
      case DriftKind::LockedOnly:
        item["Missing"] = Json{{"name", d.name}, {"locked", d.locked}};
        break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The interpreter a Python step of this workspace runs: the .venv's, else the one
// SORBEL_PYTHON_BIN names, else python3 from PATH, which is what the step falls back to.
std::string interpreter_text(const PythonEnvironment& env) {
  if (env.interpreter) return *env.interpreter;
  if (const auto& named = current_engine_settings().python_bin)
    return fmt::format("{} (SORBEL_PYTHON_BIN; no .venv in this workspace)", *named);
  return "python3 from PATH (no .venv in this workspace, so a Python step uses it)";
}

}  // namespace

PythonEnvCheck inspect_python_env(const std::filesystem::path& workspace) {
  PythonEnvCheck check;
  check.env = python_env_fingerprint(workspace);
  // python_version stays empty here because the drift functions do not read it.
  PythonEnvRecord record;
  record.installed = python_packages_of(check.env.installed);
  record.locked = python_packages_of(check.env.locked);
  // The hash stands for the lock's presence. Without it python_env_drift_items returns nothing,
  // whatever is installed.
  record.lock_present = check.env.lockSha256.has_value();
  check.drift = python_env_drift_items(record);
  check.contradictions = installed_side_drift(check.drift).size();
  return check;
}

std::string python_env_check_json(const PythonEnvCheck& check, std::string_view workspace) {
  const PythonEnvironment& env = check.env;
  Json e = Json::object();
  e["interpreter"] = python_optional_text(env.interpreter);
  e["python_version"] = python_optional_text(env.pythonVersion);
  e["platform"] = env.platform;
  e["lock_sha256"] = python_optional_text(env.lockSha256);
  e["installed"] = python_pairs_json(env.installed);
  e["locked"] = python_pairs_json(env.locked);
  e["environment_hash"] = python_optional_text(env.environmentHash);
  Json doc = Json::object();
  doc["workspace"] = workspace;
  doc["environment"] = std::move(e);
  doc["drift"] = python_drift_json(check.drift);
  // Follows the contradictions, not the drift list: a document may list "Missing" items and still
  // say true. With no lock hash the drift is empty and this is true as well; lock_sha256 is then
  // null.
  doc["matches_lock"] = check.contradictions == 0;
  return json_to_pretty(doc) + "\n";
}

std::string python_env_check_text(const PythonEnvCheck& check) {
  const PythonEnvironment& env = check.env;
  std::string out;
  out += fmt::format("interpreter      : {}\n", interpreter_text(env));
  out += fmt::format("python           : {}\n", env.pythonVersion.value_or("unknown"));
  out += fmt::format("platform         : {}\n", env.platform);
  out += fmt::format("uv.lock          : {}\n", env.lockSha256.value_or("none"));
  out += fmt::format("environment hash : {}\n", env.environmentHash.value_or("none"));
  out += fmt::format("installed        : {} package(s)\n", env.installed.size());
  if (env.lockSha256) out += fmt::format("locked           : {} package(s)\n", env.locked.size());
  // One mismatch and two packages that are only locked give three listed differences but one
  // contradiction, so the advice to rebuild counts 1. With only the latter two, the text says that
  // nothing installed contradicts the lock. Without a lock neither branch adds a closing line.
  if (!check.drift.empty()) {
    out += "\ndifferences from uv.lock:\n" + python_env_drift_lines(check.drift) + "\n";
    if (check.contradictions > 0) {
      out += fmt::format(
          "\n{} package(s) contradict the lock. Run `sorbel-runner python prepare` to rebuild "
          "the environment from it.\n",
          check.contradictions);
    } else {
      out += "\nnothing installed contradicts the lock\n";
    }
  } else if (env.lockSha256) {
    out += "\nthe environment matches uv.lock\n";
  }
  return out;
}

int python_env_check_exit_code(const PythonEnvCheck& check) {
  return check.contradictions > 0 ? 1 : 0;
}

}  // namespace sorbel
