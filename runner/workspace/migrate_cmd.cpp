// `migrate`: brings the workspace's pipeline files to the current format version.

#include <cstdio>
#include <string>

#include "engine/maintenance/pipeline_migration.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr std::string_view kMigrateUsage =
    "usage: sorbel-runner migrate [--workspace DIR] [--check|--dry-run|--write] [--json]\n"
    "\n"
    "Brings the workspace's pipeline files to the current format version. Without\n"
    "--write (or with --check or --dry-run) it only reports what would change.\n";

}  // namespace

int run_migrate_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kMigrateUsage);
  std::string workspace = ".";
  bool write = false;
  bool json = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--workspace") {
      // A trailing --workspace leaves the folder as it was.
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (a == "--check" || a == "--dry-run") {
      write = false;
    } else if (a == "--write") {
      write = true;
    } else if (a == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "sorbel-runner migrate: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto run = run_format_migration(workspace, write);
  if (!run) {
    std::fprintf(stderr, "sorbel-runner migrate: %s\n", run.error().c_str());
    return 2;
  }
  const std::string report = json ? migration_report_json(run->plan, run->writes)
                                  : migration_report_text(run->plan, run->writes);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  if (!json) std::fputs(migration_failure_text(*run).c_str(), stderr);
  return run->failed() ? 1 : 0;
}

}  // namespace sorbel
