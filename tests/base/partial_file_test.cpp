#include "engine/base/files/partial_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/exec/exec_test_support.h"
#include "tests/support/gone_process.h"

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
  // The writer's process id, then the random part: "<pid>-<12 random characters>".
  const std::string owned = ".out.parquet.sorbel-partial-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(name.starts_with(owned)) << name;
  EXPECT_EQ(name.size(), owned.size() + kPartialSuffixLength);
  auto reading = read_partial_file_name(name);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->owner, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(reading->target_name, "out.parquet");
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
                                           (dir / "out" / "x.csv").string() + " in the folder " +
                                           (dir / "out").string() + ": File exists");
  EXPECT_EQ(read_file(partial_file_path(dir / "out" / "x.csv", "AAAA")), "planted");
}

TEST(PartialFile, ErrorsNameTheTarget) {
  ScratchDir dir;
  auto no_folder = PartialFile::create(dir / "missing" / "x.csv");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "could not create a partial file beside " +
                                             (dir / "missing" / "x.csv").string() + " in the folder " +
                                             (dir / "missing").string() + ": No such file or directory");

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

// A target written as a set goes into a hidden folder under the target's own name, so that a
// writer names its companions after it; publishing places them all and the folder goes, and so
// does a folder never published.
TEST(PartialFolder, WrittenUnderTheTargetsNameThenPlacedOrRemovedWhole) {
  ScratchDir dir;
  write_file(dir / "a.shp", "old shp");
  write_file(dir / "a.cpg", "old cpg");
  const FileSetShape shape{{"shp", "dbf", "cpg"}, false};
  auto partial = PartialFile::create_set(dir / "a.shp", shape);
  ASSERT_TRUE(partial) << partial.error().message();
  const fs::path folder = partial->path().parent_path();
  EXPECT_EQ(partial->path().filename(), "a.shp");
  EXPECT_EQ(folder.parent_path(), dir.path());
  ASSERT_TRUE(read_partial_file_name(folder.filename().string()));
  EXPECT_EQ(read_partial_file_name(folder.filename().string())->target_name, "a.shp");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // A message about the file written names the target; any other path stays as it is.
  EXPECT_EQ(partial_set_target(partial->path()), dir / "a.shp");
  EXPECT_EQ(partial_set_target(folder / "b.shp"), folder / "b.shp");
  EXPECT_EQ(partial_set_target(dir / "a.shp"), dir / "a.shp");

  write_file(folder / "a.shp", "new shp");
  write_file(folder / "a.dbf", "new dbf");
  ASSERT_TRUE(partial->publish());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.dbf", "a.shp"}));
  EXPECT_EQ(read_file(dir / "a.shp"), "new shp");

  fs::path unpublished;
  {
    auto dropped = PartialFile::create_set(dir / "a.shp", shape);
    ASSERT_TRUE(dropped);
    unpublished = dropped->path().parent_path();
    write_file(dropped->path(), "half");
  }
  EXPECT_FALSE(fs::exists(unpublished));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.dbf", "a.shp"}));
}

// A set that cannot be placed is an error naming the target and the folder; the folder goes and
// the target's folder keeps what it held.
TEST(PartialFolder, AFailedPlacingKeepsTheOldSet) {
  ScratchDir dir;
  write_file(dir / "a.dbf", "old dbf");
  fs::create_directories(dir / "a.shp" / "inside");
  auto partial = PartialFile::create_set(dir / "a.shp", FileSetShape{{"shp", "dbf"}, false});
  ASSERT_TRUE(partial);
  const fs::path folder = partial->path().parent_path();
  write_file(folder / "a.dbf", "new dbf");
  write_file(folder / "a.shp", "new shp");
  auto published = partial->publish();
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), ErrorKind::Query);
  EXPECT_EQ(published.error().message(),
            "publishing " + (dir / "a.shp").string() + " from " + folder.string() + ": a.shp: Is a directory");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_file(dir / "a.dbf"), "old dbf");
  EXPECT_TRUE(fs::exists(dir / "a.shp" / "inside"));
}

// A partitioned write that made more partitions than its limit (the folders as deep as its
// partition columns) is refused with the limit's own words before anything is placed: the
// target's folder keeps what it held, and the partial folder goes. At the limit it is placed.
TEST(PartialFolder, MorePartitionsThanTheLimitAreRefusedBeforePlacing) {
  struct Case {
    std::vector<std::string> partitions;  // the leaf folders the write made
    std::size_t depth;
    bool refused;
  };
  const Case cases[] = {
      {{"r=EU", "r=US"}, 1, false},
      {{"r=EU", "r=US", "r=UK"}, 1, true},
      // Two columns: every combination counts, not the folders of the first column.
      {{"r=EU/d=1", "r=EU/d=2", "r=US/d=1"}, 2, true},
      {{"r=EU/d=1", "r=US/d=1"}, 2, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    fs::create_directories(dir / "parts" / "r=EU");
    write_file(dir / "parts" / "r=EU" / "old.csv", "old");
    FileSetShape shape;
    shape.max_partitions = 2;
    shape.partition_depth = c.depth;
    shape.too_many = "too many partitions";
    auto partial = PartialFile::create_set(dir / "parts", shape);
    ASSERT_TRUE(partial) << partial.error().message();
    const fs::path folder = partial->path().parent_path();
    for (const std::string& p : c.partitions) {
      fs::create_directories(partial->path() / p);
      write_file(partial->path() / p / "data_0.csv", "new");
    }
    auto published = partial->publish();
    EXPECT_EQ(!published, c.refused) << c.partitions.size() << " at depth " << c.depth;
    if (c.refused) {
      EXPECT_EQ(published.error().kind(), ErrorKind::Query);
      EXPECT_EQ(published.error().message(), "too many partitions");
      EXPECT_EQ(names_in(dir / "parts"), (std::vector<std::string>{"r=EU"}));
      EXPECT_EQ(read_file(dir / "parts" / "r=EU" / "old.csv"), "old");
    } else {
      EXPECT_FALSE(fs::exists(dir / "parts" / "r=EU" / "old.csv"));
    }
    EXPECT_FALSE(fs::exists(folder));
  }
}

// ---- Who wrote a partial file ----------------------------------------------------------------

struct PartialNameCase {
  std::string_view label;
  std::string name;
  bool partial;
  std::string target_name;
  std::optional<std::uint32_t> owner;
};

class PartialNames : public testing::TestWithParam<PartialNameCase> {};

TEST_P(PartialNames, ReadTheTargetAndTheWriter) {
  const PartialNameCase& c = GetParam();
  auto reading = read_partial_file_name(c.name);
  ASSERT_EQ(reading.has_value(), c.partial) << c.name;
  if (!reading) return;
  EXPECT_EQ(reading->target_name, c.target_name);
  EXPECT_EQ(reading->owner, c.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialNames,
    testing::Values(
        PartialNameCase{"owned", ".out.csv.sorbel-partial-4242-AbCdEf012345", true, "out.csv", 4242u},
        PartialNameCase{"older_random_only", ".out.csv.sorbel-partial-AbCdEf012345", true, "out.csv", std::nullopt},
        PartialNameCase{"short_random_part", ".out.csv.sorbel-partial-4242-AbC", true, "out.csv", std::nullopt},
        PartialNameCase{"pid_zero", ".out.csv.sorbel-partial-0-AbCdEf012345", true, "out.csv", std::nullopt},
        PartialNameCase{"pid_past_32_bits", ".o.sorbel-partial-4294967296-AbCdEf012345", true, "o", std::nullopt},
        PartialNameCase{"marker_in_the_target", ".a.sorbel-partial-b.sorbel-partial-7-AbCdEf012345", true,
                        "a.sorbel-partial-b", 7u},
        PartialNameCase{"not_hidden", "out.csv.sorbel-partial-4242-AbCdEf012345", false, "", std::nullopt},
        PartialNameCase{"no_target", "..sorbel-partial-4242-AbCdEf012345", false, "", std::nullopt},
        PartialNameCase{"nothing_after_marker", ".out.csv.sorbel-partial-", false, "", std::nullopt},
        PartialNameCase{"dot_after_marker", ".out.csv.sorbel-partial-1-AbCdEf012345.bak", false, "", std::nullopt},
        PartialNameCase{"remote_staging_name", "out.csv.sorbel-partial", false, "", std::nullopt}),
    [](const auto& i) { return std::string(i.param.label); });

std::string owned_name(const fs::path& target, std::uint32_t pid, const std::string& random) {
  return partial_file_path(target, std::to_string(pid) + "-" + random).filename().string();
}

// What a killed writer of the same target left goes when the next writer starts; everything
// else stays: a writer that lives (this process), a writer that cannot be known, another
// target's files, and a link under a dead writer's name (no writer made it: neither removed
// nor followed).
TEST(DeadPartialFiles, GoWhenTheSameTargetIsWrittenAgain) {
  ScratchDir dir;
  const fs::path target = dir / "out.csv";
  const std::uint32_t gone = testing_support::gone_process_id();
  const std::uint32_t alive = static_cast<std::uint32_t>(::getpid());
  write_file(dir / "outside.txt", "keep");
  const std::string dead = owned_name(target, gone, "DeadDeadDead");
  const std::string dead_link = owned_name(target, gone, "LinkLinkLink");
  const std::string live = owned_name(target, alive, "LiveLiveLive");
  const std::string unknown = partial_file_path(target, "AbCdEf012345").filename().string();
  const std::string other_target = owned_name(dir / "other.csv", gone, "OtherOtherOt");
  const std::string longer_target = owned_name(dir / "out.csv.bak", gone, "LongerLonger");
  for (const std::string& name : {dead, live, unknown, other_target, longer_target})
    write_file(dir / name, "half");
  fs::create_symlink(dir / "outside.txt", dir / dead_link);
  // A folder under a dead writer's name is no file of a writer: left alone.
  const std::string folder = owned_name(target, gone, "FolderFolder");
  fs::create_directory(dir / folder);

  auto partial = PartialFile::create(target);
  ASSERT_TRUE(partial) << partial.error().message();
  std::vector<std::string> expected{longer_target, folder, dead_link, live, unknown, other_target, "outside.txt",
                                    partial->path().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
}

// A writer that names every file anew (a lake's data files) sweeps its folder for the partial
// files of gone writers of any name with its suffix; a live writer's, one of unknown owner, one of
// another suffix, a link and a folder stay.
TEST(DeadPartialFiles, AFolderSweepTakesEveryDeadWritersFileOfTheSuffix) {
  ScratchDir dir;
  const std::uint32_t gone = testing_support::gone_process_id();
  const std::uint32_t alive = static_cast<std::uint32_t>(::getpid());
  write_file(dir / "outside.txt", "keep");
  const std::string dead_a = owned_name(dir / "ducklake-a.parquet", gone, "DeadDeadDead");
  const std::string dead_b = owned_name(dir / "ducklake-b.parquet", gone, "DeadDeadDea2");
  const std::string live = owned_name(dir / "ducklake-c.parquet", alive, "LiveLiveLive");
  const std::string unknown = partial_file_path(dir / "ducklake-d.parquet", "AbCdEf012345").filename().string();
  const std::string other_suffix = owned_name(dir / "notes.csv", gone, "OtherOtherOt");
  const std::string dead_link = owned_name(dir / "ducklake-e.parquet", gone, "LinkLinkLink");
  const std::string folder = owned_name(dir / "ducklake-f.parquet", gone, "FolderFolder");
  for (const std::string& name : {dead_a, dead_b, live, unknown, other_suffix}) write_file(dir / name, "half");
  fs::create_symlink(dir / "outside.txt", dir / dead_link);
  fs::create_directory(dir / folder);

  std::vector<fs::path> removed = remove_dead_partial_files_in(dir.path(), ".parquet");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir / dead_a, dir / dead_b}));
  std::vector<std::string> expected{live, unknown, other_suffix, dead_link, folder, "outside.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// The next set writer of a target removes the partial folders a killed one left, with what is in
// them; a live writer's folder stays, and so does what a link inside points at.
TEST(DeadPartialFiles, DeadFoldersGoWhenTheSameSetIsWrittenAgain) {
  ScratchDir dir;
  const fs::path target = dir / "roads.shp";
  write_file(dir / "outside.txt", "keep");
  const std::string dead = owned_name(target, testing_support::gone_process_id(), "DeadDeadDead");
  const std::string live = owned_name(target, static_cast<std::uint32_t>(::getpid()), "LiveLiveLive");
  for (const std::string& name : {dead, live}) {
    fs::create_directories(dir / name / "roads");
    write_file(dir / name / "roads.shp", "half");
  }
  fs::create_symlink(dir / "outside.txt", dir / dead / "link");
  auto partial = PartialFile::create_set(target, FileSetShape{});
  ASSERT_TRUE(partial) << partial.error().message();
  std::vector<std::string> expected{live, "outside.txt", partial->path().parent_path().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
}

TEST(DeadPartialFiles, RemovalReportsWhatWentAndNeedsAFolder) {
  ScratchDir dir;
  const std::uint32_t gone = testing_support::gone_process_id();
  const std::string dead = owned_name(dir / "x.parquet", gone, "AAAAAAAAAAAA");
  write_file(dir / dead, "half");
  EXPECT_EQ(remove_dead_partial_files(dir / "x.parquet"), std::vector<fs::path>{dir / dead});
  EXPECT_EQ(remove_dead_partial_files(dir / "x.parquet"), std::vector<fs::path>{});
  EXPECT_EQ(remove_dead_partial_files(dir / "missing" / "x.parquet"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace sorbel
