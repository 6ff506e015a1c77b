#pragma once
// The quickstart workspace: a small sample data file and a pipeline that reads it, filters it,
// derives two columns and writes out.csv, written into a folder so that a new user has a
// working pipeline in one step.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// One file of the sample workspace.
struct QuickstartFile {
  std::filesystem::path path;  // relative to the workspace folder
  std::string content;
  std::string_view note;  // what the front end says after the path when it is created, or empty
};

// Where the quickstart points for more: the documents that ship with the program.
inline constexpr std::string_view kQuickstartDocsText =
    "README.md and the docs/ folder of the Sorbel source tree";

// The sample files in the order they are written: "orders.csv" (8 rows, 151 bytes) and
// "pipelines/quickstart.json" (the pipeline as pretty JSON, two spaces, no final line break).
std::vector<QuickstartFile> quickstart_files();

// "pipelines/quickstart.json": the sample pipeline, the one to run.
std::filesystem::path quickstart_pipeline_path();

// The first sample file present under `root` (anything at the path, a dangling link included),
// in quickstart_files order: "{path} already exists. Re-run with --force to overwrite.".
std::expected<void, std::string> check_quickstart_files_absent(const std::filesystem::path& root);

// Writes one file under `root`, making its folder first, and replaces any file there whole (a
// failed write leaves the old file as it was). Error: "writing {path}: {reason}".
std::expected<void, std::string> write_quickstart_file(const std::filesystem::path& root,
                                                       const QuickstartFile& file);

// The lines of the sample run's standard output, then its standard error, as they are shown:
// bytes that are not UTF-8 as U+FFFD each, a line break's "\r" dropped, and the run's own
// "sorbel-runner: {pipeline} (workspace {dir})" line left out, because the quickstart has
// already said where it runs.
std::vector<std::string> quickstart_run_lines(std::string_view out, std::string_view err);

// The first `max_lines` lines of the run's output file under `root` (out.csv), each without
// its line break and a "\r" before it; nothing when the file cannot be opened.
std::optional<std::vector<std::string>> quickstart_output_head(const std::filesystem::path& root,
                                                              std::size_t max_lines = 8);

}  // namespace sorbel
