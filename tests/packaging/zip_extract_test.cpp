// Extraction of an artifact's payload into a fresh folder: which entry names are refused, what
// lands where, and the damaged, hostile and over-large archives that must stop it.

#include "engine/connectors/files/archive/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "tests/support/zip_fixture.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_zip::ZipFixtureEntry;
using testing_zip::make_zip;

class ZipScratch {
 public:
  ZipScratch() {
    std::string pattern = (fs::temp_directory_path() / "sorbel-zip-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    fs::create_directories(path_ / "dest");
  }
  ~ZipScratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path dest() const { return path_ / "dest"; }

 private:
  fs::path path_;
};

std::string read_extracted_file(const fs::path& p) { return testing_zip::read_file_bytes(p); }

struct ZipEntryNameCase {
  std::string_view label;
  std::string name;
  std::string error;        // empty: extracted
  std::string lands_at;     // relative to the destination, when extracted
};

class ZipEntryNames : public testing::TestWithParam<ZipEntryNameCase> {};

TEST_P(ZipEntryNames, RefusesEscapesAndNormalisesTheRest) {
  const auto& c = GetParam();
  ZipScratch dir;
  auto done = extract_zip_safely(make_zip({{c.name, "payload"}}), dir.dest());
  if (c.error.empty()) {
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_extracted_file(dir.dest() / c.lands_at), "payload");
  } else {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    // Nothing of a refused entry is written, inside the destination or beside it.
    EXPECT_TRUE(fs::is_empty(dir.dest()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipEntryNames,
    testing::Values(
        ZipEntryNameCase{"absolute", "/etc/x", "unsafe zip entry (absolute path): /etc/x", ""},
        ZipEntryNameCase{"drive", "C:/x", "unsafe zip entry (absolute path): C:/x", ""},
        ZipEntryNameCase{"colon", "a:b", "unsafe zip entry (absolute path): a:b", ""},
        ZipEntryNameCase{"share", "\\\\server\\x", "unsafe zip entry (absolute path): \\\\server\\x", ""},
        ZipEntryNameCase{"parent", "../x", "unsafe zip entry (parent traversal): ../x", ""},
        ZipEntryNameCase{"deep_parent", "a/../../x", "unsafe zip entry (parent traversal): a/../../x", ""},
        ZipEntryNameCase{"backslash_parent", "..\\x", "unsafe zip entry (parent traversal): ..\\x", ""},
        ZipEntryNameCase{"backslash_deep", "a\\..\\..\\x", "unsafe zip entry (parent traversal): a\\..\\..\\x", ""},
        ZipEntryNameCase{"dots", "./a/./b", "", "a/b"},
        ZipEntryNameCase{"double_slash", "a//b", "", "a/b"},
        ZipEntryNameCase{"backslash_folder", "bin\\duckdb", "", "bin/duckdb"}),
    [](const auto& i) { return std::string(i.param.label); });

TEST(ZipExtractSafely, WritesNestedFilesAndFolderEntriesAndStopsAtTheFirstUnsafeEntry) {
  ZipScratch dir;
  auto done = extract_zip_safely(make_zip({{"empty/", ""}, {"pipeline/p.json", "{}"}, {"../x", "no"}, {"z", "never"}}),
                                 dir.dest());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "unsafe zip entry (parent traversal): ../x");
  EXPECT_TRUE(fs::is_directory(dir.dest() / "empty"));
  EXPECT_EQ(read_extracted_file(dir.dest() / "pipeline/p.json"), "{}");
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_FALSE(fs::exists(dir.dest() / "z"));
}

TEST(ZipExtractSafely, DamagedAndUnreadableArchivesNameWhatFailed) {
  ZipScratch dir;
  // Not a zip at all, and the empty payload of a trailer that records length 0.
  for (std::string bytes : {std::string("not a zip"), std::string()}) {
    auto done = extract_zip_safely(bytes, dir.dest());
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("open zip: ")) << done.error();
  }
  // A content byte changed after the archive was written: the CRC-32 no longer matches.
  std::string zip = make_zip({{"data.txt", "the quick brown fox", true}});
  auto crc = extract_zip_safely(testing_zip::corrupt_entry_data(zip, "quick"), dir.dest());
  ASSERT_FALSE(crc.has_value());
  EXPECT_TRUE(crc.error().starts_with("read entry data.txt: ")) << crc.error();
  // An encrypted entry cannot be opened without its password.
  auto locked = extract_zip_safely(make_zip({{"a", "x"}, {"secret", "s", false, std::nullopt, true}}), dir.dest());
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().starts_with("zip entry 1: ")) << locked.error();
}

TEST(ZipExtractSafely, LinksInTheArchiveOrTheDestinationAreNeverFollowed) {
  ZipScratch dir;
  // An entry marked as a symbolic link becomes a plain file holding the link's text.
  auto done = extract_zip_safely(make_zip({{"link", "/etc/passwd", false, 0120777}}), dir.dest());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.dest() / "link")));
  EXPECT_EQ(read_extracted_file(dir.dest() / "link"), "/etc/passwd");
  // A link already standing in the destination does not carry files out of it.
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.dest() / "sub");
  auto via_folder = extract_zip_safely(make_zip({{"sub/x", "no"}}), dir.dest());
  ASSERT_FALSE(via_folder.has_value());
  EXPECT_EQ(via_folder.error(),
            "mkdir " + (dir.dest() / "sub").string() + ": a symbolic link stands there; it is not followed");
  fs::create_symlink(dir.path() / "outside" / "f", dir.dest() / "f");
  auto via_file = extract_zip_safely(make_zip({{"f", "no"}}), dir.dest());
  ASSERT_FALSE(via_file.has_value());
  EXPECT_EQ(via_file.error(), "write " + (dir.dest() / "f").string() + ": a symbolic link stands there; it is not followed");
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

TEST(ZipExtractSafely, CountsEntriesAndInflatedBytesAgainstTheLimits) {
  ZipScratch dir;
  ZipExtractLimits few{.max_entries = 2, .max_total_bytes = 1 << 20};
  auto many = extract_zip_safely(make_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}}), dir.dest(), few);
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(many.error().starts_with("zip entry 2: the archive holds more than 2 entries")) << many.error();
  EXPECT_FALSE(fs::exists(dir.dest() / "c"));

  // A megabyte of zeros deflates to about a kilobyte: the cap counts what comes out.
  ZipExtractLimits small{.max_entries = 10, .max_total_bytes = 100000};
  auto bomb = extract_zip_safely(make_zip({{"zeros", std::string(1 << 20, '\0')}}), dir.dest(), small);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_TRUE(bomb.error().starts_with("read entry zeros: the archive inflates past 100000 bytes")) << bomb.error();
}

}  // namespace
}  // namespace sorbel
