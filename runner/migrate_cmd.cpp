// `migrate`: brings the workspace's pipeline files to the current format version.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "engine/maintenance/pipeline_migration.h"
#include "runner/commands.h"

namespace sorbel {

// Plans first and writes only on request. The result is 2 for a bad argument or folder, 1 when the
// plan refused something or a write failed, otherwise 0.
int run_migrate_command(const Args& args) {
  std::string workspace = ".";
  bool write = false;
  bool json = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--workspace") {
      // A trailing --workspace leaves the folder as it was.
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (a == "--check" || a == "--dry-run") {
      // The last of these flags wins: `--write --check` only plans, `--check --write` writes.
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
  std::error_code ec;
  if (!std::filesystem::is_directory(workspace, ec)) {
    std::fprintf(stderr, "sorbel-runner migrate: %s is not a directory\n", workspace.c_str());
    return 2;
  }
  const MigrationPlan plan = plan_format_migration(workspace);
  std::optional<MigrationWrites> writes;
  // Left empty without --write, so the report and the exit code can tell a mere plan from an
  // attempt.
  if (write) writes = apply_format_migration(plan);
  const std::string report =
      json ? migration_report_json(plan, writes) : migration_report_text(plan, writes);
  std::fputs(report.c_str(), stdout);
  // Flushed so that the report comes out ahead of the failure lines when both streams share one
  // target.
  std::fflush(stdout);
  if (!json && writes)
    for (const std::string& failure : writes->failed)
      std::fprintf(stderr, "FAILED %s\n", failure.c_str());
  const bool failed = !plan.refused.empty() || (writes && !writes->failed.empty());
  return failed ? 1 : 0;
}

}  // namespace sorbel
