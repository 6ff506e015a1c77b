#pragma once
// Bringing the pipeline files of a workspace to the current format version: find them, work
// out what changes (renamed or superseded component properties, the formatVersion stamp),
// and, when asked, rewrite them with the original kept beside each as <file>.json.bak.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// The format version a document declares: its "formatVersion" when that is an unsigned integer
// (values past the 32-bit range read as the largest 32-bit value), otherwise 0.
std::uint32_t document_format_version(const Json& document);

// The refusal text for a document written by a newer format than this build reads; none when
// the document can be read.
std::optional<std::string> check_format_version(const Json& document);

// Every file under `workspace` whose extension is exactly "json", sorted by path, without
// entering folders named runs, logs, node_modules, .sorbel, .git or target (at any depth).
// Folders that cannot be listed are skipped.
std::vector<std::filesystem::path> find_pipeline_candidates(const std::filesystem::path& workspace);

struct PendingMigration {
  std::filesystem::path file;
  std::vector<std::string> changes;  // one note per change, in the order they were made
  std::string new_text;              // the whole new file
};

struct MigrationPlan {
  std::vector<PendingMigration> pending;  // files that change, in path order
  std::vector<std::string> refused;       // "{path}: {refusal}" for files of a newer format
};

// Plans the migration of every pipeline document among the candidates; files that cannot be
// read, are not JSON, or are not pipeline documents (an object with a "nodes" array) are
// passed over. A file that only lacks the version stamp keeps its own layout, with the stamp
// added as its first member, whenever that text reads back as the migrated document.
MigrationPlan plan_format_migration(const std::filesystem::path& workspace);

struct MigrationWrites {
  std::vector<std::string> written;  // paths
  std::vector<std::string> failed;   // "{path}: {reason}"
};

// Rewrites each planned file: its current bytes go to <file>.json.bak first, then the new text
// replaces the file through a private temporary file and a rename, so a failure never leaves a
// rewritten file without its backup, nor a half-written file. Both keep the file's permission
// bits. A file that is a symbolic link has the file it points to replaced.
MigrationWrites apply_format_migration(const MigrationPlan& plan);

// A migration as the `migrate` command makes it: the plan, and its writes when asked to write.
struct MigrationRun {
  MigrationPlan plan;
  std::optional<MigrationWrites> writes;
  // A file was refused (a newer format) or could not be written.
  bool failed() const;
};

// Plans the workspace's migration and, with `write`, applies it. Error: "{workspace} is not a
// directory" (nothing is looked at further).
std::expected<MigrationRun, std::string> run_format_migration(
    const std::filesystem::path& workspace, bool write);

// The command's report: the indented JSON document (with a line break) or the text lines for
// standard output. `writes` is present exactly when the plan was applied.
std::string migration_report_json(const MigrationPlan& plan,
                                  const std::optional<MigrationWrites>& writes);
std::string migration_report_text(const MigrationPlan& plan,
                                  const std::optional<MigrationWrites>& writes);
// "FAILED {failure}" per file that could not be written, each with a line break.
std::string migration_failure_text(const MigrationRun& run);

}  // namespace sorbel
