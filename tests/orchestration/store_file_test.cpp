// The store files' shared reading and replacing: which files count as absent (and so as an
// empty store), which are errors, and that a replacement makes its folder and never leaves a
// partial file.

#include "engine/orchestration/store_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::TempWorkspace;

TEST(StoreFile, AbsentAndBlankFilesAreNothingAndDamageIsAnError) {
  TempWorkspace ws;
  auto missing = read_store_text(ws.path() / "none.json", 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ws.write("blank.json", " \n\t\r\n");
  auto blank = read_store_text(ws.path() / "blank.json", 100);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);

  ws.write("some.json", " [1] ");
  auto some = read_store_text(ws.path() / "some.json", 100);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, " [1] ");

  // A link to nothing is an entry: reading it fails instead of passing for an empty store.
  fs::create_symlink(ws.path() / "gone.json", ws.path() / "dangling.json");
  auto dangling = read_store_text(ws.path() / "dangling.json", 100);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code, ENOENT);

  ws.write("big.json", std::string(101, ' '));
  auto big = read_store_text(ws.path() / "big.json", 100);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, EFBIG);

  ws.write("bad.json", "\xff");
  auto bad = read_store_text(ws.path() / "bad.json", 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, EILSEQ);
}

TEST(StoreFile, ReplacementMakesItsFolderAndRefusesWhereItCannot) {
  TempWorkspace ws;
  const fs::path target = ws.path() / ".sorbel" / "deep" / "store.json";
  ASSERT_TRUE(replace_store_file(target, "one", /*sync=*/false));
  ASSERT_TRUE(replace_store_file(target, "two", /*sync=*/true));
  EXPECT_EQ(ws.read(".sorbel/deep/store.json"), "two");
  // Only the file itself: no temporary is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  ws.write("plain", "a file where a folder should be");
  auto refused = replace_store_file(ws.path() / "plain" / "store.json", "x", false);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.error().find(ws.path().string()), std::string::npos) << "the reason comes without the path";
}

}  // namespace
}  // namespace sorbel
