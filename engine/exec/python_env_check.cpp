/*
 * Decides whether a run may start with the Python environment found in the workspace.
 * read_python_env gathers installed packages, lock pins and the interpreter version into a
 * PythonEnvRecord; python_env_drift_items compares the two package lists, and
 * check_python_env_record turns the differences and the engine settings into Pass, Warn or Fail.
 * The interpreter is started only when pyvenv.cfg gives no version, and that is the step `cancel`
 * can stop. The fingerprint here hashes the same record, without the lock.
 */
#include "engine/exec/python_env_check.h"

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/child_process.h"
#include "engine/base/sql_text.h"
#include "engine/base/file_text.h"
#include "engine/context/engine_settings.h"
#include "engine/exec/output_cache.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Installed packages with these names are not reported when the lock lacks them. If the lock does
// pin one, its version is compared like that of other packages.
constexpr std::array<std::string_view, 5> kToolingPackages = {"pip", "setuptools", "wheel",
                                                              "pkg-resources", "distribute"};

// "name-1.2.3.dist-info": the version never holds "-" (wheel naming escapes it), the name may.
std::vector<PythonPackage> installed_packages(const fs::path& venv) {
  std::vector<PythonPackage> out;
  std::error_code ec;
  std::vector<fs::path> site_dirs;
  for (const char* lib : {"lib", "lib64", "Lib"}) {
    fs::path base = venv / lib;
    if (!fs::is_directory(base, ec)) continue;
    // Accepts site-packages directly under the library folder (Windows) as well as under a
    // python3.x folder below it.
    if (fs::is_directory(base / "site-packages", ec)) site_dirs.push_back(base / "site-packages");
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("python") &&
          fs::is_directory(it->path() / "site-packages", ec))
        site_dirs.push_back(it->path() / "site-packages");
  }
  // Directory order is not defined. Sorting the folders here and the names below fixes the order
  // of the result, and with it which duplicate by_name keeps.
  std::sort(site_dirs.begin(), site_dirs.end());
  site_dirs.erase(std::unique(site_dirs.begin(), site_dirs.end()), site_dirs.end());
  for (const auto& dir : site_dirs) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // 10 is the length of ".dist-info".
      if (name.ends_with(".dist-info")) names.push_back(name.substr(0, name.size() - 10));
    }
    std::sort(names.begin(), names.end());
    for (const auto& stem : names) {
      auto dash = stem.rfind('-');
      // "typing_extensions-4.12.2" splits at its last dash. A stem with no dash, or with nothing
      // before it, does not yield a package.
      if (dash == std::string::npos || dash == 0) continue;
      out.push_back({stem.substr(0, dash), stem.substr(dash + 1)});
    }
  }
  return out;
}

std::string unquote(std::string_view v) {
  v = trim_view(v);
  // Removes one matching pair of quotes and leaves escapes inside as they are. The size test keeps
  // a lone quote character from being taken as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The [[package]] tables of uv.lock: their top-level name and version keys.
std::vector<PythonPackage> locked_packages(std::string_view text) {
  std::vector<PythonPackage> out;
  // Two states are needed: `current` holds the package being collected until the next [[package]]
  // line, while in_package says whether the keys being read belong to it.
  bool in_package = false;
  std::optional<PythonPackage> current;
  auto flush = [&] {
    if (current && !current->name.empty()) out.push_back(std::move(*current));
    // An optional that was moved from still holds a value, so it must be cleared or the next flush
    // would look at it again.
    current.reset();
  };
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view t = trim_view(line);
    if (t.starts_with("[")) {
      if (t == "[[package]]") {
        flush();
        in_package = true;
        current = PythonPackage{};
      } else {
        // A sub-table ([package.metadata], ...) keeps the current package open but its keys
        // are not the package's own.
        in_package = false;
      }
      continue;
    }
    if (!in_package || !current) continue;
    // Splits at the first "=". A dependency line such as { name = "idna" } gives the key "{ name",
    // which matches neither test below, so it cannot overwrite the package's own name.
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_view(t.substr(0, eq));
    std::string_view value = t.substr(eq + 1);
    if (key == "name") current->name = unquote(value);
    else if (key == "version") current->version = unquote(value);
  }
  // The last package has no [[package]] line after it to store it.
  flush();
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
  // Must precede the general failure test, or a cancelled run would be taken for an interpreter
  // that does not run and would carry on with an empty version.
  if (child && child->end == ChildEnd::Cancelled) return cancelled_error();
  if (!child || !child->succeeded()) return std::string();
  const std::string& out = child->out;
  auto nl = out.find('\n');
  // Without a line break `nl` is npos and substr takes the whole output.
  return std::string(trim_view(out.substr(0, nl)));
}

std::string venv_version(const fs::path& venv) {
  auto cfg = read_file_bytes(venv / "pyvenv.cfg");
  if (!cfg) return {};
  std::istringstream lines(*cfg);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = trim_view(std::string_view(line).substr(0, eq));
    // The prefix gives the value the form that the interpreter itself prints, "Python 3.12.1", so
    // both sources fill python_version alike.
    if (key == "version" || key == "version_info")
      return "Python " + std::string(trim_view(std::string_view(line).substr(eq + 1)));
  }
  return {};
}

std::optional<std::string> named_interpreter() {
  return current_engine_settings().python_bin;
}

bool drift_allowed() {
  return current_engine_settings().python_allow_drift;
}

std::map<std::string, std::string> by_name(std::vector<PythonPackage> list) {
  // A stable sort keeps packages of equal name in list order. For a 1.0 followed by a 2.0 of the
  // same name, the map ends with 2.0.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::map<std::string, std::string> m;
  for (auto& p : list) m[p.name] = std::move(p.version);  // a later duplicate wins
  return m;
}

}  // namespace

Result<PythonEnvRecord> read_python_env(const fs::path& workspace, const std::atomic<bool>* cancel) {
  PythonEnvRecord record;
  fs::path venv = workspace / ".venv";
  record.installed = installed_packages(venv);
  if (auto lock = read_file_bytes(workspace / "uv.lock")) {
    // Set as soon as the file can be read, even if no package is found in it, so an empty lock
    // still counts as a lock.
    record.lock_present = true;
    record.locked = locked_packages(*lock);
  }
  record.python_version = venv_version(venv);
  // Asked only now because starting a process is the slow part. A Cancelled error leaves the
  // function here; an interpreter that does not run leaves the version empty.
  if (record.python_version.empty()) {
    TRY_ASSIGN(record.python_version,
               interpreter_version(named_interpreter().value_or("python3"), cancel));
  }
  return record;
}

std::optional<std::string> python_env_fingerprint(const fs::path& workspace,
                                                  const std::atomic<bool>* cancel) {
  auto read = read_python_env(workspace, cancel);
  // A cancelled read gives the same empty result as a workspace with neither packages nor a
  // version; the caller cannot tell them apart.
  if (!read) return std::nullopt;
  const PythonEnvRecord& record = *read;
  if (record.installed.empty() && record.python_version.empty()) return std::nullopt;
  Json doc = Json::object();
  doc["python"] = record.python_version;
  Json pkgs = Json::object();
  // Going through by_name leaves one version for each name and makes the hash independent of the
  // order in which packages were found.
  for (const auto& [name, version] : by_name(record.installed)) pkgs[name] = version;
  doc["packages"] = std::move(pkgs);
  return canonical_json_hash(doc);
}

// Installed numpy 1.26.0 and rich 13.0 against locked numpy 2.0.1 and idna 3.7 give a Mismatch for
// numpy, InstalledOnly for rich and LockedOnly for idna. Installed packages come first, then those
// only locked, each group sorted by name. Without a lock the list is empty.
std::vector<PackageDrift> python_env_drift_items(const PythonEnvRecord& record) {
  std::vector<PackageDrift> out;
  if (!record.lock_present) return out;
  auto locked = by_name(record.locked);
  auto installed = by_name(record.installed);
  for (const auto& [name, version] : installed) {
    auto it = locked.find(name);
    if (it != locked.end()) {
      // Versions are compared as text, so "2.0" and "2.0.0" differ.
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

std::vector<PackageDrift> installed_side_drift(const std::vector<PackageDrift>& drift) {
  std::vector<PackageDrift> out;
  for (const auto& d : drift)
    if (d.kind != DriftKind::LockedOnly) out.push_back(d);
  return out;
}

std::string python_env_drift_lines(const std::vector<PackageDrift>& drift) {
  std::string out;
  for (const auto& d : drift) {
    // The break goes between lines, not after the last, so callers add their own ending.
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
  // Must come before the drift test: with nothing installed, the differences could only be
  // LockedOnly, which would end in a warning. A named interpreter or permitted drift skips this
  // failure, and the same record then gets at most that warning.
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
  // Packages that are only locked never fail the run. The warning lists the whole drift, while the
  // failure below lists just the installed side that caused it.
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

Result<PythonEnvVerdict> check_python_env(const fs::path& workspace, const std::atomic<bool>* cancel) {
  // A Cancelled error returns from here, so no verdict is formed from a half-read record.
  TRY_ASSIGN(PythonEnvRecord record, read_python_env(workspace, cancel));
  return check_python_env_record(workspace, record);
}

}  // namespace sorbel
