// The quickstart workspace: what may be overwritten, how a file is replaced, and which of the
// sample run's lines are shown.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/runs/quickstart_workspace.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(QuickstartWorkspace, AnythingAtASamplePathRefusesTheWriteFirstFileFirst) {
  ScratchDir dir;
  EXPECT_TRUE(check_quickstart_files_absent(dir.path()));
  fs::create_directories(dir / "pipelines");
  write_file(dir / "pipelines" / "quickstart.json", "{}");
  EXPECT_EQ(check_quickstart_files_absent(dir.path()).error(),
            "pipelines/quickstart.json already exists. Re-run with --force to overwrite.");
  // A link that points nowhere still stands in the file's place.
  fs::create_symlink(dir / "nowhere", dir / "orders.csv");
  EXPECT_EQ(check_quickstart_files_absent(dir.path()).error(),
            "orders.csv already exists. Re-run with --force to overwrite.");
}

// Forced, a sample file replaces a link in its place; the file the link points at, which may
// be outside the folder, is not written through it.
TEST(QuickstartWorkspace, AForcedWriteReplacesALinkInsteadOfWritingThroughIt) {
  ScratchDir dir;
  ScratchDir elsewhere;
  write_file(elsewhere / "precious.csv", "keep");
  fs::create_symlink(elsewhere / "precious.csv", dir / "orders.csv");
  for (const QuickstartFile& file : quickstart_files()) ASSERT_TRUE(write_quickstart_file(dir.path(), file));
  EXPECT_EQ(read_file(elsewhere / "precious.csv"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "orders.csv"));
  EXPECT_EQ(read_file(dir / "orders.csv"), quickstart_files()[0].content);
  EXPECT_EQ(read_file(dir / quickstart_pipeline_path()), quickstart_files()[1].content);
  for (const auto& entry : fs::directory_iterator(dir.path()))  // no temporary file stays
    EXPECT_TRUE(entry.path().filename() == "orders.csv" || entry.path().filename() == "pipelines")
        << entry.path();
}

TEST(QuickstartWorkspace, AFolderThatCannotBeMadeIsNamedInTheError) {
  ScratchDir dir;
  write_file(dir / "pipelines", "a file, not a folder");
  auto written = write_quickstart_file(dir.path(), quickstart_files()[1]);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("writing pipelines/quickstart.json: ")) << written.error();
}

TEST(QuickstartWorkspace, RunLinesKeepBothStreamsWithoutTheRunsStartLine) {
  const std::string out = "run id   : r1\r\nstatus   : ok\n";
  const std::string err =
      "sorbel-runner: pipelines/quickstart.json (workspace .)\nbad \xff byte\r\ntail\r";
  EXPECT_EQ(quickstart_run_lines(out, err),
            (std::vector<std::string>{"run id   : r1", "status   : ok", "bad \xEF\xBF\xBD byte",
                                      "tail\r"}));
  EXPECT_TRUE(quickstart_run_lines("", "").empty());
}

TEST(QuickstartWorkspace, OutputHeadShowsAtMostTheFirstLines) {
  ScratchDir dir;
  EXPECT_FALSE(quickstart_output_head(dir.path()));
  write_file(dir / "out.csv", "h\r\n1\n2\n3\n");
  EXPECT_EQ(*quickstart_output_head(dir.path(), 3), (std::vector<std::string>{"h", "1", "2"}));
}

}  // namespace
}  // namespace sorbel
