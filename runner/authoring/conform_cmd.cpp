// `components conform <component-id> [--workspace DIR] [--json]`: the conformance suite of an
// installed external component, printed as a table or as JSON.

#include <cstdio>
#include <optional>
#include <string>

#include "engine/code/plugins/component_conformance.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kConformUsage =
    "usage: sorbel-runner components conform <component-id> [--workspace DIR] [--json]\n";
constexpr const char* kConformPrefix = "sorbel-runner components conform: ";

int conform_usage_error(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "%s%s\n", kConformPrefix, message.c_str());
  std::fputs(kConformUsage, stderr);
  return 2;
}

}  // namespace

int run_conform_command(const Args& args) {
  std::optional<std::string> id;
  std::string workspace = ".";
  bool json = false;
  // Arguments after "components conform"; flags may stand before or after the id.
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--workspace") {
      // With nothing after it the folder chosen so far stays.
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (!id && !arg.starts_with("-")) {
      id = arg;
    } else {
      return conform_usage_error("unknown argument " + arg);
    }
  }
  if (!id) return conform_usage_error("");

  auto report = run_component_conformance(workspace, *id);
  if (!report) {
    std::fprintf(stderr, "%s%s\n", kConformPrefix, report.error().message().c_str());
    return 2;
  }
  const std::string out = json ? conformance_json(*report) : conformance_text(*report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return report->ok() ? 0 : 1;
}

}  // namespace sorbel
