#include "engine/base/files/file_set_placing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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
