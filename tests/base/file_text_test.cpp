#include "engine/base/file_text.h"

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(ReplaceFileContents, ReplacesTheTargetAndLeavesNoTemporary) {
  ScratchDir dir;
  write_file(dir / "r.json", "old");
  for (bool sync : {false, true}) {
    std::string text = sync ? "synced" : "new";
    ASSERT_TRUE(replace_file_contents(dir / "r.json.tmp", dir / "r.json", text, sync).has_value());
    EXPECT_EQ(read_file(dir / "r.json"), text);
    EXPECT_FALSE(fs::exists(dir / "r.json.tmp"));
  }
  EXPECT_EQ(read_file_bytes(dir / "r.json"), "synced");
  EXPECT_EQ(read_file_bytes(dir / "absent.json"), std::nullopt);
}

TEST(ReplaceFileContents, FailuresKeepTheOldFileAndNameTheStep) {
  ScratchDir dir;
  // The temporary cannot be created: its folder does not exist.
  auto unwritable = replace_file_contents(dir / "no" / "r.tmp", dir / "r.json", "x", false);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_FALSE(unwritable.error().placing);
  EXPECT_EQ(unwritable.error().message(),
            "cannot write " + (dir / "no" / "r.tmp").string() + ": No such file or directory");

  // A folder with content in the target's place cannot be replaced by a file: the rename fails,
  // the folder stays, and the written temporary does not linger.
  fs::create_directories(dir / "busy" / "inside");
  auto unplaced = replace_file_contents(dir / "busy.tmp", dir / "busy", "x", true);
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_TRUE(unplaced.error().placing);
  EXPECT_TRUE(unplaced.error().message().starts_with("cannot place " + (dir / "busy").string() + ": "));
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
}

}  // namespace
}  // namespace sorbel
