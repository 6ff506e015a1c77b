// `sorbel-runner python`: inspect the workspace's Python environment against its uv.lock, and
// build it from the lock with uv.

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/exec/python/env_prepare.h"
#include "engine/exec/python/env_report.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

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

int python_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner python: %s\n", text.c_str());
  return 2;
}

void python_print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int python_check(const std::string& workspace, bool json) {
  const PythonEnvCheck check = inspect_python_env(workspace);
  python_print_out(json ? python_env_check_json(check, workspace) : python_env_check_text(check));
  return python_env_check_exit_code(check);
}

int python_prepare(const std::string& workspace) {
  auto prepared = prepare_python_env(workspace);
  if (!prepared) return python_refusal(prepared.error());
  python_print_out(python_prepared_text(*prepared));
  return 0;
}

}  // namespace

int run_python_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  if (rest.empty() || std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    python_print_out(std::string(kPythonUsage) + "\n");
    return 0;
  }
  std::string workspace = ".";
  std::string verb;
  bool json = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--workspace") {
      if (i + 1 >= rest.size()) return python_refusal("--workspace needs a value");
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
  std::string shown;
  append_json_string(shown, utf8_lossy(verb));
  return python_refusal(fmt::format("unknown python verb {} - expected check or prepare", shown));
}

}  // namespace sorbel
