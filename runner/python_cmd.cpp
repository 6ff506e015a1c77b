// `sorbel-runner python`: inspect the workspace's Python environment against its uv.lock, and
// build it from the lock with uv.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/child_process.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/exec/python_env_check.h"
#include "engine/exec/python_environment.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// The exit rule told here is the one python_check returns, so the two have to change together.
constexpr const char* kPythonUsage =
    "sorbel-runner python <check|prepare> [flags]\n\nPrepare and inspect the workspace's Python environment.\n\n"
    "  check                      what is installed, and whether it matches uv.lock\n"
    "  prepare                    build .venv from pyproject.toml + uv.lock (needs uv)\n\n"
    "  --workspace DIR   the workspace (default: .)\n  --json            machine-readable output\n\n"
    "check exits 1 when the environment is not the one the lock describes, so CI can\n"
    "gate on it. A package the lock names but that is not installed is reported and\n"
    "does not fail: a lock resolves for every platform, so something absent here may\n"
    "simply not apply here.\n\n"
    "With no uv.lock in the workspace, there is nothing to check against and check\n"
    "just reports what is installed.\n";

constexpr const char* kUvInstallPage = "https://docs.astral.sh/uv/getting-started/installation/";
// uv resolves nothing with --frozen, but a download of many wheels can take a while; a uv that
// hangs on a lock or a network must still end.
constexpr std::chrono::minutes kUvTimeLimit{60};
// 16777216 bytes of captured stderr; python_prepare prints this number when uv goes past it.
constexpr std::size_t kUvOutputLimit = 16 * 1024 * 1024;

// Gives 2, which keeps a refusal apart from the 1 that check returns for a contradicting
// environment; callers return the result directly.
int python_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner python: %s\n", text.c_str());
  return 2;
}

// Writes by length, because a string_view need not end in a null byte.
void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// An absent value becomes null instead of a missing key, so a reader of the JSON finds the same
// keys each time.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Two-element arrays, as in [["a","1.0"],["b","2.0"]], keep the order and any repeated name, which
// an object keyed by name would not.
Json pairs_json(const std::vector<PythonPackagePair>& pairs) {
  Json out = Json::array();
  for (const auto& [name, version] : pairs) out.push_back(Json::array({name, version}));
  return out;
}

std::vector<PythonPackage> as_packages(const std::vector<PythonPackagePair>& pairs) {
  std::vector<PythonPackage> out;
  for (const auto& [name, version] : pairs) out.push_back({name, version});
  return out;
}

// lock_present comes from the hash and not from the locked list, since an empty list alone could
// not tell a lock without packages from no lock.
std::vector<PackageDrift> drift_of(const PythonEnvironment& env) {
  PythonEnvRecord record;
  record.installed = as_packages(env.installed);
  record.locked = as_packages(env.locked);
  record.lock_present = env.lockSha256.has_value();
  return python_env_drift_items(record);
}

// The whole drift list is shown, but only the part installed_side_drift keeps decides the verdict:
// with two entries in the list and none of them kept, both are printed and the result is still 0.
int python_check(const std::string& workspace, bool json) {
  PythonEnvironment env = python_env_fingerprint(workspace);
  auto drift = drift_of(env);
  std::size_t contradictions = installed_side_drift(drift).size();
  if (json) {
    Json e = Json::object();
    e["interpreter"] = optional_text(env.interpreter);
    e["python_version"] = optional_text(env.pythonVersion);
    e["platform"] = env.platform;
    e["lock_sha256"] = optional_text(env.lockSha256);
    e["installed"] = pairs_json(env.installed);
    e["locked"] = pairs_json(env.locked);
    e["environment_hash"] = optional_text(env.environmentHash);
    Json items = Json::array();
    for (const auto& d : drift) {
      Json item = Json::object();
      // Each kind has its own key and carries only the versions that exist for it: Unlocked has no
      // locked version and Missing no installed one.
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
    Json doc = Json::object();
    doc["workspace"] = workspace;
    doc["environment"] = std::move(e);
    doc["drift"] = std::move(items);
    // Follows the same count as the exit code, so it can be true while drift is not empty.
    doc["matches_lock"] = contradictions == 0;
    print_out(json_to_pretty(doc) + "\n");
  } else {
    std::string out;
    out += fmt::format("interpreter      : {}\n",
                       env.interpreter.value_or("none in this workspace (.venv not found)"));
    out += fmt::format("python           : {}\n", env.pythonVersion.value_or("unknown"));
    out += fmt::format("platform         : {}\n", env.platform);
    out += fmt::format("uv.lock          : {}\n", env.lockSha256.value_or("none"));
    out += fmt::format("environment hash : {}\n", env.environmentHash.value_or("none"));
    out += fmt::format("installed        : {} package(s)\n", env.installed.size());
    // Left out without a lock, where a count of 0 would read as an empty lock.
    if (env.lockSha256) out += fmt::format("locked           : {} package(s)\n", env.locked.size());
    if (!drift.empty()) {
      out += "\ndifferences from uv.lock:\n" + python_env_drift_lines(drift) + "\n";
      if (contradictions > 0) {
        out += fmt::format("\n{} package(s) contradict the lock. Run `sorbel-runner python prepare` to rebuild "
                           "the environment from it.\n",
                           contradictions);
      } else {
        out += "\nnothing installed contradicts the lock\n";
      }
    } else if (env.lockSha256) {
      // With neither drift nor a lock nothing is added, since there was nothing to compare with.
      out += "\nthe environment matches uv.lock\n";
    }
    print_out(out);
  }
  return contradictions > 0 ? 1 : 0;
}

int python_prepare(const std::string& workspace) {
  std::error_code ec;
  // Tested before uv starts; the error_code form turns an unreadable path into a refusal rather
  // than an exception.
  if (!fs::is_regular_file(fs::path(workspace) / "uv.lock", ec)) {
    return python_refusal(fmt::format("no uv.lock in {}. Create one with `uv lock` and commit it - without a lock "
                                      "there is nothing to reproduce.",
                                      workspace));
  }
  ChildSpec spec;
  spec.program = "uv";
  // --frozen makes uv take the lock as it stands instead of updating it, so the build does not
  // shift the versions that check compares with.
  spec.args = {"sync", "--frozen"};
  spec.working_dir = workspace;
  spec.input = ChildInput::Null;
  spec.out = ChildOutput::Null;
  // uv writes its progress and errors to stderr, so that stream is kept for the messages below,
  // while a null stdin means it cannot wait for typed input.
  spec.err = ChildOutput::Capture;
  spec.err_limit = kUvOutputLimit;
  ChildWatch watch;
  // On the steady clock a change of the system time neither shortens nor extends the hour.
  watch.deadline = std::chrono::steady_clock::now() + kUvTimeLimit;
  auto child = run_child(spec, watch);
  if (!child) {
    return python_refusal(fmt::format("cannot run uv: {}. Install it from {} - Sorbel does not install "
                                      "dependencies during a pipeline run, so this is the step that has to "
                                      "happen first.",
                                      os_error_text(child.error().os_error), kUvInstallPage));
  }
  std::string err = utf8_lossy(child->err);
  // Both limits are tested before succeeded(), so that a run stopped by one gets its own message
  // instead of the general failure text.
  if (child->end == ChildEnd::TimedOut)
    return python_refusal(fmt::format("uv sync --frozen did not finish within {} minutes and was stopped",
                                      kUvTimeLimit.count()));
  if (child->end == ChildEnd::OutputLimit)
    return python_refusal(fmt::format("uv sync --frozen printed more than {} bytes and was stopped", kUvOutputLimit));
  if (!child->succeeded()) {
    std::string shown(trim_view(err));
    // A killed child may leave no text, and the message would end after its colon; the signal
    // number fills that gap, as in `killed by signal 9`.
    if (shown.empty() && child->term_signal != 0) shown = fmt::format("killed by signal {}", child->term_signal);
    return python_refusal(fmt::format("uv sync --frozen failed:\n{}", shown));
  }
  print_out(err);
  // Taken after uv has finished, so that the count and the hash describe the new environment.
  PythonEnvironment env = python_env_fingerprint(workspace);
  print_out(fmt::format("\nprepared: {} package(s), environment hash {}\n", env.installed.size(),
                        env.environmentHash.value_or("none")));
  return 0;
}

}  // namespace

int run_python_command(const Args& args) {
  std::span<const std::string> rest(args);
  // Drops the program name and `python`; the min keeps the offset inside the span, since a subspan
  // past the end is undefined.
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  // Help wins wherever it stands, even in the place of a value: `python check --workspace --help`
  // prints the usage and returns 0.
  if (rest.empty() || std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    print_out(std::string(kPythonUsage) + "\n");
    return 0;
  }
  std::string workspace = ".";
  std::string verb;
  bool json = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--workspace") {
      if (i + 1 >= rest.size()) return python_refusal("--workspace needs a value");
      // Takes the next word whatever it looks like, so `--workspace --json` names a folder called
      // --json.
      workspace = rest[++i];
    } else if (a == "--json") {
      json = true;
    } else if (!a.starts_with("-")) {
      if (!verb.empty()) return python_refusal(fmt::format("unexpected argument {}", a));
      verb = a;
    } else {
      return python_refusal(fmt::format("unknown flag {}", a));
    }
  }
  if (verb == "check") return python_check(workspace, json);
  if (verb == "prepare") return python_prepare(workspace);
  // A missing verb lands here too, and the JSON quotes make it visible as "". JSON text has to be
  // valid UTF-8, hence the conversion first.
  return python_refusal(fmt::format("unknown python verb {} - expected check or prepare", json_to_compact(Json(utf8_lossy(verb)))));
}

}  // namespace sorbel
