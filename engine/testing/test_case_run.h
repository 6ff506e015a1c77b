#pragma once
// One pipeline test case run: a working copy of the pipeline in memory with the case's fixtures
// in place of its inputs and a capture sink after the tested node, run as far as that sink.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"
#include "engine/testing/test_file.h"

namespace sorbel {

inline constexpr std::string_view kCaptureNodeId = "__sorbel_test_capture";
// Used when SORBEL_TEST_CASE_TIMEOUT is not set: a case that hangs (a source that never
// answers) must not hold a CI job for ever.
inline constexpr std::uint64_t kDefaultCaseTimeoutSeconds = 600;
// The captured rows are held in memory whole; a node under test that writes more than this is
// not a unit under test.
inline constexpr std::size_t kMaxCaptureBytes = std::size_t{256} << 20;

// The case's run ended: the captured rows (in the capture file's line order), or the text that
// says why none could be read; the capture file; and the run's result (its previews are read).
struct CaseRan {
  std::variant<std::vector<JsonValue>, std::string> captured;
  std::filesystem::path capture_file;
  RunResult run;
};
// A case that could not be prepared or whose run failed: the case fails with `text`.
struct CaseFailure {
  std::string text;
};
using CaseOutcome = std::variant<CaseFailure, CaseRan>;

// The scratch file name part of a node id: every byte other than an ASCII letter, digit or "-"
// becomes "_", so no separator or ".." of an id reaches a path.
std::string node_file_part(std::string_view node_id);

// Puts one fixture of "given" in place of node `node_id`'s input in `doc` (the pipeline as a
// JSON value). The fixture is a file when the test folder, the pipeline's folder or the
// current folder holds a regular file of that name; otherwise it is inline data, written to
// `inline_file_base` + ".json" (text starting with "[" or "{") or + ".csv". A reading source
// keeps its component and gets the path; any other node becomes the reader of the file's
// extension. Errors are the case's failure texts.
std::expected<void, std::string> apply_fixture(Json& doc, const std::string& node_id,
                                               const std::string& fixture,
                                               const std::filesystem::path& test_folder,
                                               const std::filesystem::path& pipeline,
                                               const std::filesystem::path& inline_file_base);

// Appends the capture sink writing `capture_file` and its edge from `node`. Errors:
// "pipeline has no nodes", "no node '{}' in this pipeline", "pipeline has no edges".
std::expected<void, std::string> add_capture_node(Json& doc, const std::string& node,
                                                  const std::filesystem::path& capture_file);

// Prepares and runs one case with `ctx` (its cancel flag stops the run; its merge_connections
// merges connection files). `test_folder` is the test file's folder ("." when it has none);
// inline fixtures and the capture file go into `scratch`. Never throws; every problem is a
// CaseFailure. The run is limited to SORBEL_TEST_CASE_TIMEOUT seconds (or the default), or the
// pipeline's own maxRunSeconds when that is shorter. `workspace` gives the connection files,
// secrets file and context variables, as a run's; absent: the pipeline's folder.
CaseOutcome run_test_case(const EngineContext& ctx, const std::filesystem::path& pipeline,
                          const std::filesystem::path& test_folder, const TestCase& test_case,
                          const std::filesystem::path& scratch,
                          const std::optional<std::filesystem::path>& workspace = std::nullopt);

}  // namespace sorbel
