// Branch names, the branch file paths, and moving and copying database files whole.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/governance/data_branches.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Checks branch name validation, path building and whole-file moves and copies against real
// folders. Each file test makes its own BranchFolder, fills it with branch_test_write, runs
// move_file or copy_file_whole, then reads the target back with branch_test_read. It also counts
// the names in the folder, because a leftover partial file shows up there and not in the returned
// result. The folders are removed when the test's scope ends, so tests share no state.
std::string branch_test_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void branch_test_write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class BranchFolder {
 public:
  explicit BranchFolder(const fs::path& root) {
    path_ = root / ("sorbel-branch-" + std::to_string(::getpid()) + "-" +
                    std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  // Removal uses the error_code overload because a throwing destructor would end the test run; a
  // folder that cannot be removed is simply left.
  ~BranchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Names in the folder other than `keep`: partial files a failed or finished copy left.
  int others_than(const std::string& keep) const {
    int n = 0;
    // The comparison is a bool, so each entry other than `keep` adds 1 and `keep` itself adds 0.
    for (const auto& e : fs::directory_iterator(path_)) n += e.path().filename() != keep;
    return n;
  }

 private:
  fs::path path_;
};

TEST(DataBranches, NamesAndPaths) {
  for (const char* good : {"a-1_B", "données", "x"}) EXPECT_TRUE(is_valid_branch_name(good)) << good;
  // The accented "données" passes above while "-\xff" fails here: the byte 0xFF never occurs in
  // valid UTF-8.
  for (const char* bad : {"", "a.b", "a b", "../x", "a/b", "-\xff"})
    EXPECT_FALSE(is_valid_branch_name(bad)) << bad;
  EXPECT_EQ(branch_db_path("x.duckdb", "b"), fs::path("./.sorbel/branches/b.duckdb"));
  EXPECT_EQ(branch_db_path("/data/sales.db", "b"), fs::path("/data/.sorbel/branches/b.duckdb"));
  EXPECT_EQ(wal_path("/data/sales.db"), fs::path("/data/sales.db.wal"));
  EXPECT_EQ(table_label({"main", "orders"}), "orders");
  EXPECT_EQ(table_label({"stage", "orders"}), "stage.orders");
}

TEST(DataBranches, MoveAcrossFileSystemsCopiesThroughAFreshFileThenRemovesTheSource) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system to move across";
  BranchFolder from_dir("/dev/shm");
  BranchFolder to_dir(fs::temp_directory_path());
  const fs::path from = from_dir.path() / "branch.duckdb";
  const fs::path to = to_dir.path() / "live.duckdb";
  // 3 << 20 is 3,145,728 bytes.
  const std::string bytes(3 << 20, 'd');  // more than one copy chunk
  branch_test_write(from, bytes);
  branch_test_write(to, "old live file");

  ASSERT_TRUE(move_file(from, to).has_value());
  EXPECT_EQ(branch_test_read(to), bytes);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(to_dir.others_than("live.duckdb"), 0);

  // The first move removed the source, so this one must fail, and the target must still hold the
  // earlier bytes.
  auto missing = move_file(from, to);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("copy " + from.string() + " -> " + to.string() + ": "))
      << missing.error();
  EXPECT_EQ(branch_test_read(to), bytes);
}

TEST(DataBranches, CopyWithoutReplaceNeverOverwritesAnExistingFile) {
  BranchFolder dir(fs::temp_directory_path());
  const fs::path from = dir.path() / "live.duckdb";
  const fs::path to = dir.path() / "b.duckdb";
  branch_test_write(from, "live");
  branch_test_write(to, "made meanwhile");
  auto refused = copy_file_whole(from, to, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "copy " + from.string() + " -> " + to.string() + ": File exists");
  EXPECT_EQ(branch_test_read(to), "made meanwhile");
  // The count leaves out live.duckdb, so b.duckdb alone gives 1; a leftover partial file would
  // make it 2.
  EXPECT_EQ(dir.others_than("live.duckdb"), 1);  // only the branch; no partial file left

  fs::remove(to);
  ASSERT_TRUE(copy_file_whole(from, to, false).has_value());
  EXPECT_EQ(branch_test_read(to), "live");
  EXPECT_EQ(dir.others_than("live.duckdb"), 1);
}

}  // namespace
}  // namespace sorbel
