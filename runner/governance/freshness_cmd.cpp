// `freshness`: for every asset the workspace knows, whether it was written recently enough by
// the limits of owners.json (engine/orchestration/freshness/freshness_command.h); exit 1 when any asset
// is stale.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "engine/orchestration/freshness/freshness_command.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr std::string_view kFreshnessUsage =
    "usage: sorbel-runner freshness [--workspace DIR] [--json] [--stale]\n"
    "\n"
    "Whether every asset the workspace knows was written recently enough, by the\n"
    "rules of owners.json. --stale shows only the stale ones. Exit code: 0 none is\n"
    "stale, 1 some asset is stale, 2 usage error.\n";

}  // namespace

// A request for help wins over everything else on the line. Otherwise the options are read, one
// report is built and printed, and its stale count becomes the exit code.
int run_freshness_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kFreshnessUsage);
  std::filesystem::path workspace = ".";
  bool json = false;
  bool only_stale = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--workspace") {
      // As the last argument, --workspace has no value to take and the folder stays ".".
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "--stale") {
      only_stale = true;
    } else {
      std::fputs(fmt::format("sorbel-runner freshness: unknown argument {}\n", a).c_str(), stderr);
      return 2;
    }
  }
  // The current time is read once and passed in, so the report is built against a single instant.
  const FreshnessReport report = freshness_report(workspace, std::chrono::system_clock::now(), only_stale);
  // Warnings go to standard error, which keeps standard output parseable with --json, and they do
  // not change the exit code.
  if (report.owners_warning) std::fputs((*report.owners_warning + "\n").c_str(), stderr);
  for (const std::string& warning : report.schedule_warnings) std::fputs((warning + "\n").c_str(), stderr);
  const std::string out = json ? freshness_report_json(report) : freshness_report_text(report);
  std::fputs(out.c_str(), stdout);
  // Any number of stale assets gives 1; the count itself is not passed on as the exit code.
  return report.stale > 0 ? 1 : 0;
}

}  // namespace sorbel
