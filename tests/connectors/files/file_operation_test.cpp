// The file step on a real file system: its summary and failure texts, the overwrite rule, the
// refusal of a destination that is the source, and that nothing half-written is left behind.

#include "engine/connectors/files/file_operation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;


// The fields are filled by position: operation name, source, destination, then the two flags.
// Reordering the settings struct could therefore swap the two paths or the two flags and still
// compile. Calls that leave the flags out run with overwriting allowed and failures returned as
// errors.
FileOperationSettings op(std::string name, const fs::path& source, const fs::path& destination,
                         bool overwrite = true, bool fail = true) {
  // A delete has no destination; its callers pass `{}`, which arrives here as an empty path and
  // goes on as an empty string.
  return {std::move(name), source.string(), destination.empty() ? "" : destination.string(),
          overwrite, fail};
}

// Only the expected files, no partial file beside the destination.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // The listing is one level deep and includes folders and dot files, so a leftover temporary file
  // in this folder shows up whatever its name.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets callers compare against a literal list
  // in alphabetical order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileOperation, FailuresFollowFailOnError) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.csv";
  // A delete of nothing is a success even with failOnError on.
  auto del = run_file_operation(op("delete", missing, {}, true, true));
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del, "nothing to delete at " + missing.string());

  // With failOnError off the same failure comes back as a value: the error text plus a suffix
  // saying that the run continues.
  auto soft = run_file_operation(op("copy", missing, dir.path() / "x.csv", true, false));
  ASSERT_TRUE(soft.has_value());
  EXPECT_EQ(*soft, "ctl.file: source does not exist: " + missing.string() +
                       " (continuing, failOnError is off)");

  auto hard = run_file_operation(op("copy", missing, dir.path() / "x.csv", true, true));
  ASSERT_FALSE(hard.has_value());
  EXPECT_EQ(hard.error().kind(), ErrorKind::Query);
  EXPECT_EQ(hard.error().message(), "ctl.file: source does not exist: " + missing.string());
}

TEST(FileOperation, ExistingDestinationWithOverwriteOffBlocksEveryWritingOp) {
  for (const char* name : {"copy", "move", "archive"}) {
    SCOPED_TRACE(name);
    // Each operation gets a fresh folder, so a file changed by one cannot affect the next.
    TempDir dir;
    e2e::write_text(dir.path() / "a.csv", "new");
    e2e::write_text(dir.path() / "b.csv", "old");
    auto r = run_file_operation(op(name, dir.path() / "a.csv", dir.path() / "b.csv", false, true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "ctl.file: destination exists: " + (dir.path() / "b.csv").string());
    EXPECT_EQ(e2e::read_text(dir.path() / "b.csv"), "old");
    // The source is checked too: a refused move must not have removed it before noticing the
    // destination.
    EXPECT_EQ(e2e::read_text(dir.path() / "a.csv"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.csv", "b.csv"}));
  }
}

TEST(FileOperation, CopyCreatesParentsKeepsModeAndReplacesWithOverwriteOn) {
  TempDir dir;
  e2e::write_text(dir.path() / "a.sh", "#!/bin/sh\necho hi\n");
  // 0750 differs from the 0644 or 0755 that a newly created file usually gets, so the mode check
  // below fails if the copy merely creates its file with defaults.
  fs::permissions(dir.path() / "a.sh", fs::perms(0750));
  const fs::path dest = dir.path() / "x" / "y" / "a.sh";
  auto r = run_file_operation(op("copy", dir.path() / "a.sh", dest));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The count is the content's size: "#!/bin/sh" and its newline are 10 bytes, "echo hi" and its
  // newline 8, together 18.
  EXPECT_EQ(*r, "copied 18 bytes to " + dest.string());
  EXPECT_EQ(e2e::read_text(dest), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0750));

  // The new text is shorter than the old one, 2 bytes against 18, so writing over the old file
  // without truncating or replacing it would leave a visible tail.
  e2e::write_text(dir.path() / "a.sh", "v2");
  r = run_file_operation(op("copy", dir.path() / "a.sh", dest));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(e2e::read_text(dest), "v2");
  EXPECT_EQ(names_in(dest.parent_path()), (std::vector<std::string>{"a.sh"}));
}

TEST(FileOperation, SameFileUnderAnyNameIsRefusedAndSurvives) {
  TempDir dir;
  e2e::write_text(dir.path() / "a.csv", "keep me");
  // A hard link has its own path and resolves to no other, so comparing paths, even canonical
  // ones, would miss it; the file's identity has to be compared. The symlink covers a name that
  // must be followed first.
  fs::create_hard_link(dir.path() / "a.csv", dir.path() / "hard.csv");
  fs::create_symlink(dir.path() / "a.csv", dir.path() / "soft.csv");
  for (const char* name : {"copy", "move", "archive"}) {
    for (const char* other : {"a.csv", "hard.csv", "soft.csv"}) {
      SCOPED_TRACE(std::string(name) + " onto " + other);
      // Overwrite is on here, so the refusal cannot come from the destination-exists rule.
      auto r = run_file_operation(op(name, dir.path() / "a.csv", dir.path() / other));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "ctl.file: source and destination are the same file: " +
                                         (dir.path() / other).string());
      // Checked after each attempt because all nine share this folder: opening the destination for
      // writing before the identity check would already have emptied the source.
      EXPECT_EQ(e2e::read_text(dir.path() / "a.csv"), "keep me");
    }
  }
}

TEST(FileOperation, FailedCopyLeavesTheOldDestinationAndNoPartialFile) {
  TempDir dir;
  // A folder as the source exists, so it gets past the missing-source check, yet cannot be read as
  // a file. This makes the copy fail even for root, whom permission bits would not stop.
  fs::create_directory(dir.path() / "folder");
  e2e::write_text(dir.path() / "out.csv", "old");
  auto r = run_file_operation(op("copy", dir.path() / "folder", dir.path() / "out.csv"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "ctl.file: copy " + (dir.path() / "folder").string() + ": Is a directory");
  EXPECT_EQ(e2e::read_text(dir.path() / "out.csv"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "out.csv"}));
}

// A file written over a folder failed naming the source, which was fine; the destination is at
// fault, so the message names it, and nothing is written.
TEST(FileOperation, AFolderAsTheDestinationOfAFileIsRefusedNamingTheDestination) {
  TempDir dir;
  e2e::write_text(dir.path() / "a.csv", "rows");
  fs::create_directory(dir.path() / "folder");
  const std::string folder = (dir.path() / "folder").string();
  for (const char* name : {"copy", "move", "archive"}) {
    auto r = run_file_operation(op(name, dir.path() / "a.csv", dir.path() / "folder"));
    ASSERT_FALSE(r.has_value()) << name;
    // The suggested path joins the destination folder and the source's own file name.
    EXPECT_EQ(r.error().message(), "ctl.file: destination " + folder + " is a folder; name the file to write, for "
                                   "example " + folder + "/a.csv")
        << name;
  }
  EXPECT_EQ(e2e::read_text(dir.path() / "a.csv"), "rows");
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.csv", "folder"}));
}

TEST(FileOperation, MoveRenamesFilesAndFolders) {
  TempDir dir;
  e2e::write_text(dir.path() / "a.csv", "rows");
  // "sub" does not exist yet, so the move has to create the parent folder first.
  auto r = run_file_operation(op("move", dir.path() / "a.csv", dir.path() / "sub" / "b.csv"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "moved to " + (dir.path() / "sub" / "b.csv").string());
  EXPECT_FALSE(fs::exists(dir.path() / "a.csv"));
  EXPECT_EQ(e2e::read_text(dir.path() / "sub" / "b.csv"), "rows");

  r = run_file_operation(op("move", dir.path() / "sub", dir.path() / "moved"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(e2e::read_text(dir.path() / "moved" / "b.csv"), "rows");
}

TEST(FileOperation, MoveAcrossVolumesCopiesThenRemovesTheSource) {
  TempDir dir;
  const fs::path other_volume = "/dev/shm";
  struct stat a {}, b {};
  // A rename cannot cross file systems, and differing st_dev values show that these are two. On a
  // single device the plain rename would succeed and the "(across volumes)" summary would not
  // appear, so the test is skipped. The device numbers are read after both stat calls have
  // succeeded.
  if (::stat(dir.path().c_str(), &a) != 0 || ::stat(other_volume.c_str(), &b) != 0 ||
      a.st_dev == b.st_dev || ::access(other_volume.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second writable volume here";
  }
  e2e::write_text(dir.path() / "a.csv", "rows");
  // The process id keeps test processes running at the same time from sharing this file, which
  // lies outside the temporary folder and is removed by hand at the end.
  const fs::path dest = other_volume / ("sorbel-move-test-" + std::to_string(::getpid()) + ".csv");
  auto r = run_file_operation(op("move", dir.path() / "a.csv", dest));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "moved to " + dest.string() + " (across volumes)");
  EXPECT_FALSE(fs::exists(dir.path() / "a.csv"));
  EXPECT_EQ(e2e::read_text(dest), "rows");
  fs::remove(dest);
}

TEST(FileOperation, DeleteRemovesFilesButNotFolders) {
  TempDir dir;
  e2e::write_text(dir.path() / "a.csv", "x");
  auto r = run_file_operation(op("delete", dir.path() / "a.csv", {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "deleted " + (dir.path() / "a.csv").string());
  EXPECT_FALSE(fs::exists(dir.path() / "a.csv"));

  // The folder is empty, so a plain fs::remove would delete it; the refusal has to come from a
  // rule about folders, not from leftover contents.
  fs::create_directory(dir.path() / "folder");
  r = run_file_operation(op("delete", dir.path() / "folder", {}));
  ASSERT_FALSE(r.has_value());
  // The prefix alone is compared, leaving the wording of the reason open.
  EXPECT_TRUE(r.error().message().starts_with("ctl.file: delete " + (dir.path() / "folder").string() + ": "))
      << r.error().message();
  EXPECT_TRUE(fs::exists(dir.path() / "folder"));
}

// Reads the archive back with Python's zipfile: entry names, sizes, contents and times.
std::string zip_listing(const fs::path& zip) {
  // The script gets its own folder, so it cannot appear in the listings of the folder under test.
  TempDir dir;
  e2e::write_text(dir.path() / "list.py",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.file_size, i.compress_type, i.date_time, z.read(i).decode())\n");
  auto r = e2e::run_program("/usr/bin/python3", {"list.py", zip.string()}, dir.path());
  // Error output is appended so that a Python traceback, for instance from the testzip checksum
  // assertion, lands in the compared text and makes the mismatch readable.
  return r.out + r.err;
}

TEST(FileOperation, ArchiveWritesOneDeflatedEntryNamedAfterTheSource) {
  TempDir dir;
  fs::create_directory(dir.path() / "in");
  e2e::write_text(dir.path() / "in" / "report.csv", "a,b\n1,2\n");
  e2e::write_text(dir.path() / "in" / "empty.txt", "");
  const fs::path zip = dir.path() / "out" / "report.zip";
  auto r = run_file_operation(op("archive", dir.path() / "in" / "report.csv", zip));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "archived 8 bytes to " + zip.string());
  // The first 8 is the uncompressed size, the second is zip's method number for deflate. The entry
  // name has no "in/" prefix, and the time is the earliest a zip can hold, not the source's own.
  // The last newline comes from Python's print.
  EXPECT_EQ(zip_listing(zip), "report.csv 8 8 (1980, 1, 1, 0, 0, 0) a,b\n1,2\n\n");

  const fs::path empty_zip = dir.path() / "out" / "empty.zip";
  r = run_file_operation(op("archive", dir.path() / "in" / "empty.txt", empty_zip));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "archived 0 bytes to " + empty_zip.string());
  // An empty source still yields a deflated entry: size 0, method 8, then print's separating space
  // with nothing after it.
  EXPECT_EQ(zip_listing(empty_zip), "empty.txt 0 8 (1980, 1, 1, 0, 0, 0) \n");
  EXPECT_EQ(names_in(dir.path() / "out"), (std::vector<std::string>{"empty.zip", "report.zip"}));
}

}  // namespace
}  // namespace sorbel
