#include "engine/base/files/file_set_placing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

const FileSetShape kShapefile{{"shp", "shx", "dbf", "prj", "cpg", "qix"}, false};

// Every file below `folder` (relative name -> content); a folder as "<name>/".
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_directory()) out[name + "/"] = "";
    else out[name] = read_file(entry.path());
  }
  return out;
}

void write_tree(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    if (name.ends_with("/")) {
      fs::create_directories(folder / name);
      continue;
    }
    fs::create_directories((folder / name).parent_path());
    write_file(folder / name, content);
  }
}

// A written set replaces the old one file for file; the old companions the write did not make
// again go, and every other file stays: another stem's, a file of the stem that is no companion.
TEST(FileSetPlacing, ReplacesTheSetAndOnlyItsStaleCompanions) {
  ScratchDir dir;
  fs::create_directories(dir / "out");
  write_tree(dir / "out", {{"a.shp", "old shp"}, {"a.shx", "old shx"}, {"a.cpg", "old cpg"}, {"a.QIX", "old index"},
                           {"a.csv", "the user's"}, {"a.shp.xml", "metadata"}, {"b.cpg", "another stem"}});
  fs::create_directories(dir / "written");
  write_tree(dir / "written", {{"a.shp", "new shp"}, {"a.shx", "new shx"}, {"a.dbf", "new dbf"}});

  ASSERT_TRUE(place_file_set(dir / "written", dir / "out" / "a.shp", kShapefile));
  EXPECT_EQ(tree(dir / "out"), (std::map<std::string, std::string>{{"a.shp", "new shp"},
                                                                    {"a.shx", "new shx"},
                                                                    {"a.dbf", "new dbf"},
                                                                    {"a.csv", "the user's"},
                                                                    {"a.shp.xml", "metadata"},
                                                                    {"b.cpg", "another stem"}}));
  // What was replaced or removed waits in the written folder for its removal.
  std::vector<std::string> left;
  for (const auto& [name, content] : tree(dir / "written")) left.push_back(content);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"old cpg", "old index", "old shp", "old shx"}));
}

// One entry that cannot be placed (a folder stands in its place) sends back the entries placed
// before it: the target's folder and the written one hold what they held.
TEST(FileSetPlacing, AMoveThatFailsPutsBackEveryMoveBeforeIt) {
  ScratchDir dir;
  const std::map<std::string, std::string> old_files = {
      {"a.dbf", "old dbf"}, {"a.cpg", "old cpg"}, {"a.prj/", ""}, {"a.prj/inside", "kept"}};
  const std::map<std::string, std::string> new_files = {{"a.dbf", "new dbf"}, {"a.prj", "new prj"}, {"a.shp", "new shp"}};
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "written");
  write_tree(dir / "out", old_files);
  write_tree(dir / "written", new_files);

  auto placed = place_file_set(dir / "written", dir / "out" / "a.shp", kShapefile);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "a.prj: Is a directory");
  EXPECT_EQ(tree(dir / "out"), old_files);
  EXPECT_EQ(tree(dir / "written"), new_files);
}

// A folder the write made lands where there was none; into a folder of its name entry by entry,
// the folder's other files kept; or in place of it when the folder is one dataset.
struct FolderCase {
  std::string label;
  FileSetShape shape;
  std::map<std::string, std::string> before, written, after;
};

class FolderTargets : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderTargets, Place) {
  const FolderCase& c = GetParam();
  ScratchDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "written");
  write_tree(dir / "out", c.before);
  write_tree(dir / "written", c.written);
  const fs::path target = dir / "out" / c.written.begin()->first.substr(0, c.written.begin()->first.find('/'));
  auto placed = place_file_set(dir / "written", target, c.shape);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(tree(dir / "out"), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderTargets,
    testing::Values(
        FolderCase{"new", kShapefile, {}, {{"roads/", ""}, {"roads/roads.shp", "new"}},
                   {{"roads/", ""}, {"roads/roads.shp", "new"}}},
        FolderCase{"into_existing",
                   kShapefile,
                   {{"roads/", ""}, {"roads/roads.shp", "old"}, {"roads/roads.cpg", "old"}, {"roads/notes.txt", "mine"}},
                   {{"roads/", ""}, {"roads/roads.shp", "new"}, {"roads/roads.dbf", "new"}},
                   {{"roads/", ""}, {"roads/roads.shp", "new"}, {"roads/roads.dbf", "new"}, {"roads/notes.txt", "mine"}}},
        FolderCase{"whole",
                   FileSetShape{{}, true},
                   {{"g.gdb/", ""}, {"g.gdb/a1", "old"}, {"g.gdb/a2", "old"}},
                   {{"g.gdb/", ""}, {"g.gdb/a1", "new"}},
                   {{"g.gdb/", ""}, {"g.gdb/a1", "new"}}}),
    [](const auto& i) { return i.param.label; });

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

namespace fs = std::filesystem;

struct stat placing_stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A folder dataset written over an older one changes at one instant: the written folder itself,
// completed with links to the old partitions it did not make again, takes the target's place by
// one rename, with the old top folder's mode; the old partitions kept are the same files, not
// copies, and the old folder waits in the written one.
TEST(FileSetPlacing, AFolderOverAFolderIsSwappedInWholeByOneRename) {
  ScratchDir dir;
  fs::create_directories(dir / "out" / "parts");
  write_tree(dir / "out" / "parts",
             {{"p=0/", ""}, {"p=0/data_0.parquet", "old 0"}, {"p=0/data_1.parquet", "old 0 second"},
              {"p=1/", ""}, {"p=1/data_0.parquet", "old 1"}, {"p=1/deep/", ""}, {"p=1/deep/x", "old deep"},
              {"notes.txt", "mine"}});
  fs::create_symlink("p=1/data_0.parquet", dir / "out" / "parts" / "latest");
  ::chmod((dir / "out" / "parts").c_str(), 0751);
  ::chmod((dir / "out" / "parts" / "p=1" / "deep").c_str(), 0710);
  const ino_t kept_file = placing_stat(dir / "out" / "parts" / "p=1" / "data_0.parquet").st_ino;
  fs::create_directories(dir / "written" / "parts");
  write_tree(dir / "written" / "parts",
             {{"p=0/", ""}, {"p=0/data_0.parquet", "new 0"}, {"p=2/", ""}, {"p=2/data_0.parquet", "new 2"}});
  const ino_t written_folder = placing_stat(dir / "written" / "parts").st_ino;

  auto placed = place_file_set(dir / "written", dir / "out" / "parts", FileSetShape{});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(tree(dir / "out" / "parts"),
            (std::map<std::string, std::string>{{"p=0/", ""},
                                                {"p=0/data_0.parquet", "new 0"},
                                                {"p=1/", ""},
                                                {"p=1/data_0.parquet", "old 1"},
                                                {"p=1/deep/", ""},
                                                {"p=1/deep/x", "old deep"},
                                                {"p=2/", ""},
                                                {"p=2/data_0.parquet", "new 2"},
                                                {"notes.txt", "mine"}}));
  const struct stat top = placing_stat(dir / "out" / "parts");
  EXPECT_EQ(top.st_ino, written_folder);
  EXPECT_EQ(top.st_mode & 07777, 0751u);
  EXPECT_EQ(placing_stat(dir / "out" / "parts" / "p=1" / "deep").st_mode & 07777, 0710u);
  EXPECT_EQ(placing_stat(dir / "out" / "parts" / "p=1" / "data_0.parquet").st_ino, kept_file);
  EXPECT_EQ(fs::read_symlink(dir / "out" / "parts" / "latest"), fs::path("p=1/data_0.parquet"));
  EXPECT_EQ(read_file(dir / "written" / "parts" / "p=0" / "data_1.parquet"), "old 0 second");
  EXPECT_FALSE(fs::exists(dir / "written" / std::string(kPlacingJournalName)));
}

// Where the folders cannot be swapped (the target is a symbolic link to a folder), the entries
// go into the folder the link names, the link stays a link, and the journal goes once done.
TEST(FileSetPlacing, AFolderBehindALinkIsPlacedIntoEntryByEntry) {
  ScratchDir dir;
  fs::create_directories(dir / "real");
  write_tree(dir / "real", {{"p=0/", ""}, {"p=0/a", "old 0"}, {"p=1/", ""}, {"p=1/b", "old 1"}});
  fs::create_directories(dir / "out");
  fs::create_directory_symlink("../real", dir / "out" / "parts");
  fs::create_directories(dir / "written" / "parts");
  write_tree(dir / "written" / "parts", {{"p=0/", ""}, {"p=0/c", "new 0"}});

  auto placed = place_file_set(dir / "written", dir / "out" / "parts", FileSetShape{});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_TRUE(fs::is_symlink(dir / "out" / "parts"));
  EXPECT_EQ(tree(dir / "real"),
            (std::map<std::string, std::string>{{"p=0/", ""}, {"p=0/c", "new 0"}, {"p=1/", ""}, {"p=1/b", "old 1"}}));
  EXPECT_FALSE(fs::exists(dir / "written" / std::string(kPlacingJournalName)));
}

// A journal whose placing stopped part way is followed back: every entry it moved goes back and
// every old one to its name, whatever step the stop came at; a journal that cannot be followed
// (an old entry gone) moves nothing and stays.
TEST(FileSetPlacing, AStoppedPlacingIsPutBackByItsJournal) {
  const std::map<std::string, std::string> old_files = {{"a.shp", "old shp"}, {"a.dbf", "old dbf"}, {"a.cpg", "old cpg"}};
  const std::map<std::string, std::string> new_files = {{"a.shp", "new shp"}, {"a.dbf", "new dbf"}, {"a.shx", "new shx"}};
  // The moves in the order the placing makes them: the companions, the stale .cpg out of the way,
  // the .shp last.
  for (int made = 0; made <= 4; ++made) {
    SCOPED_TRACE(made);
    ScratchDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "written");
    write_tree(dir / "out", old_files);
    write_tree(dir / "written", new_files);
    auto planned = [&](const std::string& name, bool is_new, int aside) {
      struct stat n {};
      if (is_new) n = placing_stat(dir / "written" / name);
      struct stat o {};
      const bool has_old = ::lstat((dir / "out" / name).c_str(), &o) == 0;
      return fmt::format(R"({{"name": "{}", "new": {}, "old": {}, "aside": ".replaced-{}"}})", name,
                         is_new ? fmt::format("[{}, {}]", n.st_dev, n.st_ino) : "null",
                         has_old ? fmt::format("[{}, {}]", o.st_dev, o.st_ino) : "null", aside);
    };
    const std::string journal = "{\"into\": false, \"moves\": [" + planned("a.dbf", true, 0) + ", " +
                                planned("a.shx", true, 1) + ", " + planned("a.cpg", false, 2) + ", " +
                                planned("a.shp", true, 3) + "]}";
    write_file(dir / "written" / std::string(kPlacingJournalName), journal);
    // The first `made` moves, as the placing makes them.
    const fs::path w = dir / "written", o = dir / "out";
    if (made > 0) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (w / "a.dbf").c_str(), AT_FDCWD, (o / "a.dbf").c_str(), RENAME_EXCHANGE), 0);
    }
    if (made > 1) fs::rename(w / "a.shx", o / "a.shx");
    if (made > 2) fs::rename(o / "a.cpg", w / ".replaced-2");
    if (made > 3) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (w / "a.shp").c_str(), AT_FDCWD, (o / "a.shp").c_str(), RENAME_EXCHANGE), 0);
    }

    auto undone = undo_dead_placing(w, o / "a.shp");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_TRUE(*undone);
    EXPECT_EQ(tree(o), old_files);
    EXPECT_FALSE(fs::exists(w / std::string(kPlacingJournalName)));
  }

  ScratchDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "written");
  write_file(dir / "out" / "a.shp", "old shp");
  const struct stat old_shp = placing_stat(dir / "out" / "a.shp");
  write_file(dir / "written" / "a.shp", "new shp");
  const struct stat new_shp = placing_stat(dir / "written" / "a.shp");
  write_file(dir / "written" / std::string(kPlacingJournalName),
             fmt::format(R"({{"into": false, "moves": [{{"name": "a.shp", "new": [{}, {}], "old": [{}, {}], "aside": ".replaced-0"}}]}})",
                         new_shp.st_dev, new_shp.st_ino, old_shp.st_dev, old_shp.st_ino));
  // The new entry was placed, then the old one it replaced removed by hand.
  fs::rename(dir / "written" / "a.shp", dir / "out" / "a.shp");
  auto refused = undo_dead_placing(dir / "written", dir / "out" / "a.shp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a.shp: the entry it replaced is gone");
  EXPECT_EQ(read_file(dir / "out" / "a.shp"), "new shp");
  EXPECT_TRUE(fs::exists(dir / "written" / std::string(kPlacingJournalName)));
}

}  // namespace
}  // namespace sorbel
