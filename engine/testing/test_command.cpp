/*
 * Turns a list of test files into progress lines, a closing summary or report, and an exit code.
 * The entry point settles the file list, makes one scratch folder and hands each file to a single
 * run object, whose tallies grow from file to file and are turned into text at the end. A file's
 * cases are either judged against their expectations or, when updating goldens, run to replace the
 * rows they expect. A failing case is counted and the run goes on, while a file that can't be
 * read, loaded or written ends the command with 2, as a stop does.
 */
#include "engine/testing/test_command.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/compare.h"
#include "engine/base/json/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/records/report_writers.h"
#include "engine/testing/case_checks.h"
#include "engine/testing/test_case_run.h"
#include "engine/testing/test_file.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// A test file is a person's writing; anything near this size is a wrong path.
constexpr std::size_t kMaxTestFileBytes = std::size_t{64} << 20;

// The command's private folder for inline fixtures and capture files, removed with everything
// in it however the command ends. An unpredictable name made by mkdtemp (mode 0700), so no
// other user can plant a fixture or read a capture in the shared temporary folder.
class TestScratchFolder {
 public:
  static std::expected<TestScratchFolder, std::string> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    // mkdtemp replaces the six X's in this buffer, so after the call the same string holds the
    // real folder name.
    std::string pattern = (base / fmt::format("sorbel-test-{}-XXXXXX", ::getpid())).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return TestScratchFolder(fs::path(pattern));
  }
  // Returning from create() moves a temporary into the expected. Emptying the source's path keeps
  // that temporary's destructor from deleting the folder just made.
  TestScratchFolder(TestScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TestScratchFolder& operator=(TestScratchFolder&&) = delete;
  ~TestScratchFolder() { remove(); }
  // Clearing the path makes a second call do nothing, so the explicit call at the end of the
  // command and the destructor can both run. Deletion errors are dropped.
  void remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TestScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The *.test.json entries of `folder` (no sub-folders), sorted by path.
std::optional<std::vector<fs::path>> listed_test_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder and one without matches both give nullopt, so the caller needs one
  // message for the two.
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().string().ends_with(".test.json")) files.push_back(it->path());
  }
  if (files.empty()) return std::nullopt;
  // Directory order is unspecified; sorting keeps the run order and the report order the same
  // between runs.
  std::sort(files.begin(), files.end());
  return files;
}

// "t/a.test.json" gives "t"; a bare "a.test.json" has an empty parent and gives ".", so fixture
// paths can be joined to it either way.
fs::path test_file_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Totals over all files of a checking run. Each judged case adds one finding and one result,
// passed or not, so both lists stay in run order and have passed + failed entries.
struct CheckingTally {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::vector<ReportFinding> findings;
  Json results = Json::array();
};

// Totals of a golden update. Skipped cases, which assert no rows, are counted in none of the
// three.
struct GoldenTally {
  std::size_t written = 0, unchanged = 0, failed = 0;
};

// Holds the options by reference and the scratch folder as a plain path, so the caller must keep
// both alive until the last file has run.
class TestCommandRun {
 public:
  TestCommandRun(const TestCommandOptions& options, const TestCommandHost& host, fs::path scratch)
      : options_(options), scratch_(std::move(scratch)), ctx_(new_run_handle(host.duckdb_bin)) {
    if (host.stop) ctx_.cancel = host.stop;
    ctx_.merge_connections = host.merge_connections;
    // A report is a document a CI job reads from standard output (`> report.xml`): with one,
    // the per-case lines go to standard error. --json prints none at all.
    const bool report_only_on_out = !options.json && options.format.has_value();
    progress_ = report_only_on_out ? host.err : host.out;
  }

  // Runs one file's cases; an error text ends the command with exit 2.
  std::expected<void, std::string> run_file(const fs::path& file) {
    auto text = read_utf8_text_file(file, kMaxTestFileBytes);
    if (!text) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error().reason));
    auto loaded = load_test_file(file, *text);
    if (!loaded) return std::unexpected(loaded.error());
    // The text already read is passed on, so the goldens are edited into the same content the
    // cases were loaded from.
    if (options_.update_golden) return record_goldens(file, *text, *loaded);
    check_cases(file, *loaded);
    return {};
  }

  bool stopped() const { return ctx_.cancelled(); }

  // The closing text (summary or report) and the exit code.
  std::pair<std::string, int> finish() const {
    if (options_.update_golden)
      return {fmt::format("{} golden(s) written, {} unchanged, {} failed\n", golden_.written,
                          golden_.unchanged, golden_.failed),
              golden_.failed > 0 ? 1 : 0};
    const int code = checking_.failed > 0 ? 1 : 0;
    // The format is tested before the json flag, so with both --json and --format junit the
    // closing text is JUnit.
    if (options_.format == TestReportFormat::Junit)
      return {write_junit_report("test", checking_.findings) + "\n", code};
    if (options_.format == TestReportFormat::Sarif)
      return {write_sarif_report("test", checking_.findings) + "\n", code};
    if (options_.json || options_.format == TestReportFormat::Json) {
      Json extra = Json::object();
      extra["passed"] = checking_.passed;
      extra["results"] = checking_.results;
      return {write_json_report("test", checking_.findings, extra) + "\n", code};
    }
    return {fmt::format("{} passed, {} failed\n", checking_.passed, checking_.failed), code};
  }

 private:
  void check_cases(const fs::path& file, const LoadedTestFile& loaded) {
    for (const auto& tc : loaded.cases) {
      if (stopped()) return;
      // Cases share the scratch folder and must run one at a time: two cases testing node "a" both
      // capture into expect_a.json, which run_test_case deletes before each run.
      CaseOutcome outcome = run_test_case(ctx_, loaded.pipeline, test_file_folder(file), tc, scratch_, options_.workspace);
      // A case cut short by a stop proves nothing either way: it is neither passed nor failed.
      if (stopped()) return;
      std::optional<std::string> failure = evaluate_case(ctx_, tc, outcome);
      if (!failure) {
        ++checking_.passed;
        if (!options_.json) progress_(fmt::format("  ok    {}\n", tc.name));
      } else {
        ++checking_.failed;
        if (!options_.json) progress_(fmt::format("  FAIL  {}\n        {}\n", tc.name, *failure));
      }
      ReportFinding finding;
      finding.file = file.string();
      finding.rule = "assert";
      finding.ok = !failure;
      finding.message = failure.value_or("passed");
      finding.node = fmt::format("{} ({})", tc.name, tc.node);
      checking_.findings.push_back(std::move(finding));
      Json result = Json::object();
      result["suite"] = file.string();
      result["pipeline"] = loaded.pipeline.string();
      result["test"] = tc.name;
      result["node"] = tc.node;
      result["status"] = failure ? "fail" : "pass";
      result["assertion"] = failure ? Json(*failure) : Json(nullptr);
      checking_.results.push_back(std::move(result));
    }
  }

  // Edits a second parse of the file instead of writing back the loaded cases, so members other
  // than the replaced rows keep their values.
  std::expected<void, std::string> record_goldens(const fs::path& file, const std::string& text,
                                                  const LoadedTestFile& loaded) {
    // load_test_file has read the same text, so it parses.
    auto parsed = parse_json_text(strip_bom(text));
    if (!parsed) return std::unexpected(fmt::format("{}: not valid JSON: {}", file.string(), parsed.error()));
    Json doc = std::move(*parsed);
    bool changed = false;
    for (std::size_t i = 0; i < loaded.cases.size(); ++i) {
      if (stopped()) break;
      const TestCase& tc = loaded.cases[i];
      // For i = 2 this is /cases/2/expect/rows. It relies on loaded.cases having the same order
      // and length as the file's "cases" array.
      const Json::json_pointer at(fmt::format("/cases/{}/expect/rows", i));
      // Indexing with a missing pointer would create the member, giving a row expectation to a
      // case that has none.
      if (!doc.contains(at)) {
        progress_(fmt::format("  skip  {} (asserts no rows)\n", tc.name));
        continue;
      }
      CaseOutcome outcome = run_test_case(ctx_, loaded.pipeline, test_file_folder(file), tc, scratch_, options_.workspace);
      // Breaks instead of returning, so rows recorded before the stop are still written below; the
      // command then ends with 2.
      if (stopped()) break;
      if (const auto* failure = std::get_if<CaseFailure>(&outcome)) {
        ++golden_.failed;
        progress_(fmt::format("  FAIL  {}\n        {}\n", tc.name, failure->text));
        continue;
      }
      Json rows = Json::array();
      if (const auto* captured = std::get_if<std::vector<JsonValue>>(&std::get<CaseRan>(outcome).captured))
        for (const auto& row : *captured) rows.push_back(*row);
      if (json_values_equal(doc[at], rows, JsonNumberEquality::KindAndValue)) {
        ++golden_.unchanged;
        progress_(fmt::format("  same  {}\n", tc.name));
      } else {
        doc[at] = std::move(rows);
        changed = true;
        ++golden_.written;
        progress_(fmt::format("  wrote {}\n", tc.name));
      }
    }
    // One write after the last case; a file whose goldens all match is not touched.
    if (changed) {
      if (auto written = write_file_atomically(file, json_to_pretty(doc) + "\n", true); !written)
        return std::unexpected(fmt::format("cannot write {}: {}", file.string(), written.error().code.message()));
    }
    return {};
  }

  const TestCommandOptions& options_;
  fs::path scratch_;
  EngineContext ctx_;
  std::function<void(std::string_view)> progress_;
  CheckingTally checking_;
  GoldenTally golden_;
};

}  // namespace

std::string_view test_report_format_name(TestReportFormat format) {
  switch (format) {
    case TestReportFormat::Json: return "json";
    case TestReportFormat::Junit: return "junit";
    case TestReportFormat::Sarif: return "sarif";
  }
  return "json";
}

// Compares with the printed names, so reading and printing can't drift apart. The match is exact:
// "JUnit" gives nullopt.
std::optional<TestReportFormat> test_report_format_from_name(std::string_view word) {
  for (auto f : {TestReportFormat::Json, TestReportFormat::Junit, TestReportFormat::Sarif})
    if (word == test_report_format_name(f)) return f;
  return std::nullopt;
}

// Returns 0 when no case failed, 1 when at least one did, and 2 on a refusal, which prints no
// summary or report.
int run_test_command(const TestCommandOptions& options, const TestCommandHost& host) {
  auto refuse = [&](const std::string& text) {
    host.err(fmt::format("sorbel-runner test: {}\n", text));
    return 2;
  };
  if (options.update_golden && (options.json || options.format))
    return refuse("--update-golden records goldens and prints no report; run it without --json and --format");
  std::vector<fs::path> files = options.paths;
  if (files.empty()) {
    // This folder is searched just when no path is given; given paths run in their order, whatever
    // their names end in.
    const fs::path folder = options.workspace ? *options.workspace / "tests" : fs::path("tests");
    auto listed = listed_test_files(folder);
    if (!listed)
      return refuse(fmt::format("nothing given and no *.test.json under {}",
                                options.workspace ? folder.string() : std::string("./tests")));
    files = std::move(*listed);
  }
  auto scratch = TestScratchFolder::create();
  if (!scratch) return refuse("cannot make a scratch folder: " + scratch.error());

  TestCommandRun run(options, host, scratch->path());
  for (const auto& file : files) {
    if (auto done = run.run_file(file); !done) return refuse(done.error());
    // Checked after the last file too, so a stopped run can't end in a summary that looks
    // complete.
    if (run.stopped()) return refuse("stopped; the remaining cases were not run");
  }
  scratch->remove();
  auto [closing, code] = run.finish();
  host.out(closing);
  return code;
}

}  // namespace sorbel
