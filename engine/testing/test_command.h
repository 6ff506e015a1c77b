#pragma once
// The `test` command's service: finds the test files, runs their cases one after another, prints
// a line per case and ends with a summary or a JSON, JUnit or SARIF report; or, in golden mode,
// records what each case's node produces as its expected rows.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/exec/engine_context.h"

namespace sorbel {

enum class TestReportFormat { Json, Junit, Sarif };
// "json", "junit", "sarif".
std::string_view test_report_format_name(TestReportFormat format);
// The format of exactly one of those words (letter case counts); none otherwise.
std::optional<TestReportFormat> test_report_format_from_name(std::string_view word);

struct TestCommandOptions {
  bool json = false;
  std::optional<TestReportFormat> format;
  bool update_golden = false;
  std::vector<std::filesystem::path> paths;  // in the order given; empty: <workspace>/tests/*.test.json
  // The workspace whose connection files, secrets file and context variables fill each case, as
  // a run's --workspace; absent: each pipeline's own folder, and ./tests for the test files.
  std::optional<std::filesystem::path> workspace;
};

// What the command needs from its caller besides the options.
struct TestCommandHost {
  std::filesystem::path duckdb_bin;
  // Merges connection files into the nodes that name them (may be empty: none are merged).
  ConnectionMerge merge_connections;
  // Raised by Ctrl-C or SIGTERM (may be null): the running case is stopped and no further one
  // starts.
  std::shared_ptr<std::atomic<bool>> stop;
  // Standard output and standard error; each call gets whole lines.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Runs the command and returns its exit code: 0 every case passed (or there were none), 1 a
// case failed, 2 the command could not do its work (messages "sorbel-runner test: ..." on
// `err`). Per-case lines go to `out`, except with a --format report and no --json: then they
// go to `err`, so that the report alone is on `out`. The scratch folder (mkdtemp, mode
// 0700, in the system's temporary folder) is removed on every way out.
int run_test_command(const TestCommandOptions& options, const TestCommandHost& host);

}  // namespace sorbel
