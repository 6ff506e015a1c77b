#pragma once
// The import of a folder of legacy job files: walk the folder, convert every job file, run the
// passes that look across all converted jobs (joblet expansion, the child-job return check,
// the Snowflake staging mirror), and write one pipeline document per job and loop body under
// the output folder, keeping the input folder's layout. Every file that is not a job, every job
// that cannot be read or written, and every finding is reported; a bad file never ends the
// import.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The outcome of one job file. Exactly one of: failed (error), skipped (skipped, no error),
// needs attention (neither, some warning) or clean (neither, no warning).
struct JobReport {
  std::filesystem::path source;  // the folder joined with the file's path below it
  std::string name;
  std::optional<std::filesystem::path> written;
  std::optional<std::string> error;
  std::optional<std::string> skipped;
  std::vector<std::string> warnings;  // one per finding, in finding order
  // Legacy component name to the number of this job's nodes imported as placeholders.
  std::map<std::string, std::size_t> unmapped;
};

std::size_t count_failed(const std::vector<JobReport>& reports);
std::size_t count_skipped(const std::vector<JobReport>& reports);
std::size_t count_needs_attention(const std::vector<JobReport>& reports);
std::size_t count_clean(const std::vector<JobReport>& reports);
// The unmapped maps of all reports added up, by component name.
std::map<std::string, std::size_t> total_unmapped_counts(const std::vector<JobReport>& reports);

struct ImportSettings {
  // A job file larger than this fails alone ("read: file is larger than ... bytes"): the
  // largest real job files are a few MiB, and the reader holds a file's whole tree in memory.
  std::size_t max_job_bytes = std::size_t{64} << 20;
};

// Appends the paths of all job files (extension exactly "item") below `folder`, sorted by path
// component by component. Links to folders are not followed. Other "read {}: {}" (the folder,
// the system error) when a folder or an entry cannot be read.
Result<void> walk_job_folder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& paths);

// The document written for a job or loop body: {"name", "nodes", "edges"}, nothing else.
Json imported_job_to_json(const TalendJob& job);

// What one import did: a report per job file in path order, joblets expanded into the jobs
// that use them left out and counted instead.
struct ImportRun {
  std::vector<JobReport> reports;
  std::size_t expandedJoblets = 0;  // joblet files whose content lives on in the jobs using them
};

// Imports every job file below `dir` into `out`. Fails only when the folder cannot be walked;
// then nothing has been written.
Result<ImportRun> run_import_command(const std::filesystem::path& dir, const std::filesystem::path& out,
                                     const ImportSettings& settings = {});

}  // namespace sorbel
