#pragma once
// Pipeline test files (`*.test.json`): one pipeline under test and its cases, each replacing the
// input of chosen nodes with fixtures and checking what one node produces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// One case of a test file, as loaded; owned by the command while that file's cases run.
struct TestCase {
  std::string name;
  // (node id, fixture text) in the order the "given" object lists them.
  std::vector<std::pair<std::string, std::string>> given;
  std::string node;
  std::vector<JsonValue> rows;  // expected rows; empty when "rows" is absent
  bool compare_as_text = false;
  // (column, declared type text) in member order.
  std::vector<std::pair<std::string, std::string>> schema;
  std::vector<std::string> order_by;
  bool unordered = false;
  std::optional<std::uint64_t> row_count;
  std::vector<std::string> unique;
  std::vector<std::string> not_null;
  std::optional<std::string> sql;
  std::optional<double> tolerance;
};

struct LoadedTestFile {
  // The "pipeline" member joined to the test file's folder (unchanged when absolute).
  std::filesystem::path pipeline;
  std::vector<TestCase> cases;
};

// Parses the text of the test file at `path` (a leading byte-order mark skipped). The first
// problem is returned as a text that begins with `path` as given: "{path}: not valid JSON: ...",
// "{path}: needs a \"pipeline\" naming the file under test", "{path}: needs a \"cases\" array",
// "{path}: {case}: needs an \"expect\"", "{path}: {case}: \"expect\" needs a \"node\"",
// "{path}: {case}: \"expect\" needs \"rows\", or one of rowCount / unique / notNull / sql / schema",
// and a member of a case or of its "expect" that is not one of the keys below: "{path}: {case}:
// \"{key}\" is not a key of a case | \"expect\" (it takes {keys})", then ". Did you mean \"{}\"?"
// for a near key. Members of the file other than its keys are kept for its reader (a note).
// Every key load_test_file reads: of the file, of a case, and of a case's "expect".
std::vector<std::string_view> test_file_keys();
std::vector<std::string_view> test_case_keys();
std::vector<std::string_view> test_expect_keys();

std::expected<LoadedTestFile, std::string> load_test_file(const std::filesystem::path& path,
                                                          std::string_view text);

}  // namespace sorbel
