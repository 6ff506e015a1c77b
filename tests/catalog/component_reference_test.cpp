// docs/components.md is the component reference generated from the embedded catalog; this test
// keeps the committed file current and is also what regenerates it.

#include "engine/sqltools/component_reference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/code/native_executors.h"

namespace sorbel {
namespace {

constexpr const char* kRegenerate =
    "SORBEL_UPDATE_GOLDEN=1 build/tests/catalog_tests --gtest_filter='ComponentReference.*'";

// Every executor the runner binds, so that availability reads as the runner prints it.
void bind_runner_runtimes() {
  register_native_executors();
}

TEST(ComponentReference, TheCommittedFileIsCurrent) {
  bind_runner_runtimes();
  const std::string actual = component_reference_markdown();
  const std::filesystem::path path = std::filesystem::path(SORBEL_SOURCE_DIR) / "docs" / "components.md";
  if (const char* update = std::getenv("SORBEL_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream committed;
  committed << in.rdbuf();
  if (committed.str() == actual) return;
  std::istringstream want(committed.str()), got(actual);
  std::string want_line, got_line;
  int line = 1;
  while (true) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_want && !more_got) break;
    if (more_want != more_got || want_line != got_line) break;
    ++line;
  }
  ADD_FAILURE() << path << " is stale (first difference at line " << line
                << "). Regenerate it from the source folder with\n  " << kRegenerate;
}

TEST(ComponentReference, ShowsWhatAUserTripsOn) {
  bind_runner_runtimes();
  const std::string md = component_reference_markdown();
  // A join's ports, the values of onFail, a required key, a secret, and xf.pyexpr.
  for (const char* piece :
       {"### `xf.join`", "`main` (", "`lookup` (", "| `onFail` | select | `reject`, `warn`, `fail`",
        "| `database` | save-path |", "### `xf.pyexpr`"}) {
    EXPECT_NE(md.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
}  // namespace sorbel
