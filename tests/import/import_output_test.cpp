// Names from job files decide the file names of imported documents: none may lead outside the
// output folder, and documents are written whole or not at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/import/import_output.h"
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
  std::filesystem::create_directories(dir.path() / "out");
  ASSERT_TRUE(write_import_document(dir.path() / "out", "Job.json", "{\"nodes\":[]}\n"));
  std::ifstream in(dir.path() / "out" / "Job.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"nodes\":[]}\n");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / "out")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left beside it
  auto missing = write_import_document(dir.path() / "nowhere", "Job.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("write ")) << missing.error().message();
}

}  // namespace
}  // namespace sorbel
