#include "engine/base/partial_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Hands out the given suffixes in order, and counts how many were asked for.
struct ScriptedSuffixes {
  std::vector<std::string> suffixes;
  std::size_t asked = 0;
  PartialFile::SuffixSource source() {
    return [this]() -> Result<std::string> { return suffixes.at(asked++); };
  }
};

TEST(PartialFileName, HiddenBesideTheTargetWithARandomSuffix) {
  EXPECT_EQ(partial_file_path("/d/out.parquet", "Ab3"), fs::path("/d/.out.parquet.sorbel-partial-Ab3"));
  EXPECT_EQ(partial_file_path("out.csv", "x"), fs::path(".out.csv.sorbel-partial-x"));
  // A target name near the limit still gives a name the file system takes; a two-byte character
  // across the cut is left out whole.
  const std::string long_name = std::string(236, 'n') + "\xC3\xA9" + std::string(20, 'z');
  const std::string cut = partial_file_path("/d/" + long_name, "S").filename().string();
  EXPECT_EQ(cut, "." + std::string(236, 'n') + ".sorbel-partial-S");
  EXPECT_LE(partial_file_path("/d/" + long_name, std::string(kPartialSuffixLength, 'S')).filename().string().size(),
            255u);

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto suffix = random_name_suffix(kPartialSuffixLength);
    ASSERT_TRUE(suffix) << suffix.error().message();
    ASSERT_EQ(suffix->size(), kPartialSuffixLength);
    for (char c : *suffix) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *suffix;
    seen.insert(*suffix);
  }
  EXPECT_EQ(seen.size(), 50u) << "random suffixes repeat";
}

TEST(PartialFile, CreatedEmptyAndHiddenThenPublishedOverTheTarget) {
  ScratchDir dir;
  write_file(dir / "out.parquet", "old");
  auto first = PartialFile::create(dir / "out.parquet");
  auto second = PartialFile::create(dir / "out.parquet");
  ASSERT_TRUE(first && second);
  // Two writers of one target never share a partial file.
  EXPECT_NE(first->path(), second->path());
  const std::string name = first->path().filename().string();
  EXPECT_TRUE(name.starts_with(".out.parquet.sorbel-partial-")) << name;
  EXPECT_EQ(name.size(), std::string(".out.parquet.sorbel-partial-").size() + kPartialSuffixLength);
  EXPECT_EQ(first->path().parent_path(), dir.path());
  EXPECT_EQ(fs::file_size(first->path()), 0u);
  // Mode 0666 less the umask, as for any file the user writes.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(first->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  write_file(first->path(), "new");
  const fs::path second_path = second->path();
  ASSERT_TRUE(first->publish());
  EXPECT_EQ(read_file(dir / "out.parquet"), "new");
  // Move-assigning over an unpublished partial file removes it.
  second = PartialFile::create(dir / "other");
  EXPECT_FALSE(fs::exists(second_path));
  second->discard();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.parquet"});
}

TEST(PartialFile, RemovedWhenItsOwnerGoesUnpublished) {
  ScratchDir dir;
  write_file(dir / "out.csv", "old");
  fs::path made;
  {
    auto partial = PartialFile::create(dir / "out.csv");
    ASSERT_TRUE(partial);
    made = partial->path();
    write_file(made, "half");
    PartialFile moved = std::move(*partial);  // ownership moves; only one removal
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(read_file(dir / "out.csv"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});
}

TEST(PartialFile, ANameAlreadyTakenIsNeverOpened) {
  ScratchDir dir;
  fs::create_directories(dir / "out");
  write_file(dir / "outside.txt", "keep");
  // A file and a symbolic link planted under the first two names the source will give.
  write_file(partial_file_path(dir / "out" / "x.csv", "AAAA"), "planted");
  fs::create_symlink(dir / "outside.txt", partial_file_path(dir / "out" / "x.csv", "BBBB"));
  ScriptedSuffixes scripted{{"AAAA", "BBBB", "CCCC"}};
  auto partial = PartialFile::create(dir / "out" / "x.csv", scripted.source());
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(scripted.asked, 3u);
  EXPECT_EQ(partial->path(), partial_file_path(dir / "out" / "x.csv", "CCCC"));
  write_file(partial->path(), "rows");
  ASSERT_TRUE(partial->publish());
  EXPECT_EQ(read_file(partial_file_path(dir / "out" / "x.csv", "AAAA")), "planted");
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
  EXPECT_EQ(read_file(dir / "out" / "x.csv"), "rows");

  // Every name taken: it gives up rather than reuse one.
  ScriptedSuffixes stuck{std::vector<std::string>(8, "AAAA")};
  auto refused = PartialFile::create(dir / "out" / "x.csv", stuck.source());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_EQ(refused.error().message(), "could not create a partial file beside " +
                                           (dir / "out" / "x.csv").string() + ": File exists");
  EXPECT_EQ(read_file(partial_file_path(dir / "out" / "x.csv", "AAAA")), "planted");
}

TEST(PartialFile, ErrorsNameTheTarget) {
  ScratchDir dir;
  auto no_folder = PartialFile::create(dir / "missing" / "x.csv");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "could not create a partial file beside " +
                                             (dir / "missing" / "x.csv").string() +
                                             ": No such file or directory");

  // A folder with content in the target's place: the rename fails and the partial goes.
  fs::create_directories(dir / "busy" / "inside");
  auto partial = PartialFile::create(dir / "busy");
  ASSERT_TRUE(partial);
  const fs::path made = partial->path();
  auto published = partial->publish();
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(published.error().message().starts_with("publishing " + (dir / "busy").string() +
                                                      " from " + made.string() + ": "))
      << published.error().message();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(dir / "busy" / "inside"));
}

}  // namespace
}  // namespace sorbel
