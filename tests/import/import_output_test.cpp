// Names from job files decide the file names of imported documents: none may lead outside the
// output folder, and documents are written whole or not at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/import/output/documents.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

TEST(ImportOutput, NamesFromJobFilesBecomeOneSafeComponent) {
  struct Case { const char* name; const char* safe; };
  for (const Case& c : {Case{"Orders_0.1", "Orders_0.1"}, Case{"tMap_1", "tMap_1"}, Case{"../../etc/x", "_._.._etc_x"},
                        Case{"a\\b", "a_b"}, Case{"..", "_"}, Case{".", "_"}, Case{"", "_"}, Case{".hidden", "_hidden"},
                        Case{"line\nbreak", "line_break"}, Case{"Grüße", "Grüße"}})
    EXPECT_EQ(import_file_component(c.name), c.safe) << c.name;
}

TEST(ImportOutput, APathMustLieDirectlyInTheOutputFolder) {
  testing_support::ScratchDir dir;
  auto good = import_output_path(dir.path() / "out/", "Job__tLoop_1.json");
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(*good, (dir.path() / "out" / "Job__tLoop_1.json").lexically_normal());
  for (const char* bad : {"../x.json", "a/b.json", "..", ""}) {
    auto r = import_output_path(dir.path() / "out", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  }
}

TEST(ImportOutput, ADocumentIsWrittenWholeThroughARename) {
  testing_support::ScratchDir dir;
  auto folder = open_import_folder(dir.path() / "out", "a/b");
  ASSERT_TRUE(folder) << folder.error().display();
  ASSERT_TRUE(write_import_document(*folder, "Job.json", "{\"nodes\":[]}\n"));
  std::ifstream in(dir.path() / "out" / "a" / "b" / "Job.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"nodes\":[]}\n");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / "out" / "a" / "b")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left beside it
  auto outside = write_import_document(*folder, "../x.json", "x");
  ASSERT_FALSE(outside);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "a" / "x.json"));
  EXPECT_FALSE(open_import_folder(dir.path() / "out", "a/../../up"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "up"));
}

TEST(ImportOutput, ALinkBelowTheOutputFolderIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  testing_support::ScratchDir dir;
  fs::create_directories(dir.path() / "victim");
  fs::create_directories(dir.path() / "out" / "a");
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "out" / "a" / "b");
  auto refused = open_import_folder(dir.path() / "out", "a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "create " + (dir.path() / "out" / "a" / "b").string() + ": a symbolic link stands there; it is not followed");

  // A folder opened before a link is swapped in still receives the document itself.
  auto folder = open_import_folder(dir.path() / "out", "c");
  ASSERT_TRUE(folder) << folder.error().display();
  fs::rename(dir.path() / "out" / "c", dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "out" / "c");
  ASSERT_TRUE(write_import_document(*folder, "Job.json", "{}"));
  EXPECT_TRUE(fs::exists(dir.path() / "moved" / "Job.json"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "victim"));

  // The output folder itself is the user's to choose, and may be a link.
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "chosen");
  auto chosen = open_import_folder(dir.path() / "chosen", "");
  ASSERT_TRUE(chosen) << chosen.error().display();
  ASSERT_TRUE(write_import_document(*chosen, "Job.json", "{}"));
  EXPECT_TRUE(fs::exists(dir.path() / "victim" / "Job.json"));
}

}  // namespace
}  // namespace sorbel
