#include "engine/base/files/file_text.h"

#include <sys/stat.h>

#include <cerrno>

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

// The temporary file of an atomic write is made under a fresh name, so nothing planted beside
// the target (a link to a file elsewhere) is ever written through.
TEST(WriteFileAtomically, ReplacesTheTargetThroughAFreshNameOnly) {
  ScratchDir dir;
  ScratchDir elsewhere;
  write_file(elsewhere / "victim", "keep");
  std::filesystem::create_symlink(elsewhere / "victim", dir / "ledger.json.tmp");
  write_file(dir / "ledger.json", "old");
  ASSERT_TRUE(write_file_atomically(dir / "ledger.json", "new", true).has_value());
  EXPECT_EQ(read_file(dir / "ledger.json"), "new");
  EXPECT_EQ(read_file(elsewhere / "victim"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // the target and the planted link: no temporary left

  // A target that cannot be placed (a folder stands there) keeps the folder and leaves nothing.
  std::filesystem::create_directory(dir / "busy");
  write_file(dir / "busy" / "inner", "x");
  auto failed = write_file_atomically(dir / "busy", "x", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().placing);
  entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "f", "x", false));
}

// A staged file is in place only once placed: dropped before, it leaves the target as it was and
// nothing beside it. Placed without a sync it replaces the target whole (or makes it), and a
// folder in the target's place stays there.
TEST(StagedFile, PlacedOrDroppedLeavingNothingBeside) {
  ScratchDir dir;
  auto entries = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++n;
    return n;
  };
  write_file(dir / "doc", "old");
  {
    auto staged = StagedFile::write(dir / "doc", "dropped", true);
    ASSERT_TRUE(staged);
    EXPECT_EQ(entries(), 2u);
    StagedFile moved = std::move(*staged);
  }
  EXPECT_EQ(read_file(dir / "doc"), "old");
  EXPECT_EQ(entries(), 1u);

  struct Placing {
    const char* name;
    bool synced;
  };
  for (const Placing& p : {Placing{"renamed", true}, Placing{"swapped", false}}) {
    SCOPED_TRACE(p.name);
    for (std::string target : {"doc", "new"}) {
      auto staged = StagedFile::write(dir / target, std::string(p.name) + " " + target, p.synced);
      ASSERT_TRUE(staged);
      ASSERT_TRUE(p.synced ? staged->place() : staged->place_unsynced());
      EXPECT_EQ(read_file(dir / target), std::string(p.name) + " " + target);
      EXPECT_FALSE(staged->place());  // once only
    }
    EXPECT_EQ(entries(), 2u);
    fs::remove(dir / "new");
  }

  fs::create_directories(dir / "busy" / "inner");
  for (bool synced : {true, false}) {
    auto staged = StagedFile::write(dir / "busy", "x", synced);
    ASSERT_TRUE(staged);
    auto placed = synced ? staged->place() : staged->place_unsynced();
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().placing);
    EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
    EXPECT_EQ(entries(), 2u);
  }
  fs::remove_all(dir / "busy");
  EXPECT_FALSE(StagedFile::write(dir / "missing" / "f", "x", false));
  EXPECT_EQ(entries(), 1u);
}

// What stands at a record's path decides the answer: text is read, anything else is refused at
// once, and a named pipe never holds the reader waiting for a writer.
TEST(ReadUtf8TextFile, ReadsRegularFilesOnlyAndNeverWaits) {
  ScratchDir dir;
  write_file(dir / "text", "caf\xc3\xa9\n");
  write_file(dir / "bytes", "\xff\xfe");
  write_file(dir / "big", std::string(33, 'x'));
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  auto text = read_utf8_text_file(dir / "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "caf\xc3\xa9\n");
  struct Refused {
    const char* name;
    std::size_t cap;
    int code;
    const char* reason;
  };
  for (const Refused& c : {Refused{"missing", kDefaultTextFileCap, ENOENT, "No such file or directory"},
                           Refused{"folder", kDefaultTextFileCap, EISDIR, "Is a directory"},
                           Refused{"pipe", kDefaultTextFileCap, EINVAL, "not a regular file"},
                           Refused{"bytes", kDefaultTextFileCap, EILSEQ, "stream did not contain valid UTF-8"},
                           Refused{"big", 32, EFBIG, "file is larger than 32 bytes"}}) {
    auto r = read_utf8_text_file(dir / c.name, c.cap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace sorbel
