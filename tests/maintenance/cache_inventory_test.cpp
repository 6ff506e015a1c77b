/*
 * Checks how cached parquet files are counted and cleared in a throwaway workspace laid out as
 * cache/pipeline/node/file. The tests write files of known sizes, then compare the inventory, or
 * the number clearing returns, with what is left on disk. Clearing works on the same stages the
 * inventory lists, so a folder without a parquet file is neither reported nor removed.
 */
#include "engine/maintenance/cache_inventory.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sorbel {
namespace {

namespace fs = std::filesystem;

class CacheInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id and a random number keep tests running at the same time out of each other's
    // folders.
    ws_ = fs::temp_directory_path() /
          ("sorbel-cache-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(ws_);
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  void file(const std::string& rel, std::size_t bytes) {
    const fs::path p = ws_ / "cache" / rel;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of the statement, so the full size is on disk before
    // the inventory reads it.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  fs::path ws_;
};

TEST_F(CacheInventoryTest, CountsParquetFilesPerNodeSortedByPipelineThenNode) {
  // Written first but expected last, so the order has to come from sorting.
  file("zeta/n/k.parquet", 10);
  file("alpha/b/k1.parquet", 100);
  file("alpha/b/k2.parquet", 50);
  file("alpha/b/notes.txt", 7);
  file("alpha/b/k3.PARQUET", 9);
  file("alpha/a/k.parquet", 1);
  file("alpha/only_text/k.writing", 5);
  file("alpha/stray.parquet", 3);  // a file where a node folder belongs
  const auto stages = cache_inventory(ws_);
  // For alpha/b the sum is 100 + 50 = 150 over two files; the .txt and the upper-case .PARQUET add
  // nothing.
  EXPECT_EQ(stages, (std::vector<CachedStage>{
                        {"alpha", "a", 1, 1}, {"alpha", "b", 2, 150}, {"zeta", "n", 1, 10}}));
}

TEST_F(CacheInventoryTest, MissingCacheFolderIsEmpty) {
  EXPECT_TRUE(cache_inventory(ws_).empty());
  EXPECT_EQ(clear_cached_stages(ws_, std::nullopt), 0u);
}

TEST_F(CacheInventoryTest, ClearRemovesOnlyListedNodeFoldersOfTheExactPipeline) {
  file("orders/a/k1.parquet", 1);
  file("orders/a/k2.parquet", 1);
  file("orders/a/k3.parquet", 1);
  file("orders/text_only/k.tmp", 1);
  file("Orders/a/k.parquet", 1);
  file("other/a/k.parquet", 1);

  // The result counts files, not folders: orders/a is one folder holding three.
  EXPECT_EQ(clear_cached_stages(ws_, std::string("orders")), 3u);
  EXPECT_FALSE(fs::exists(ws_ / "cache/orders/a"));
  EXPECT_TRUE(fs::exists(ws_ / "cache/orders"));
  EXPECT_TRUE(fs::exists(ws_ / "cache/orders/text_only/k.tmp"));
  EXPECT_TRUE(fs::exists(ws_ / "cache/Orders/a/k.parquet"));
  EXPECT_EQ(clear_cached_stages(ws_, std::string("nothing")), 0u);

  // No pipeline name means all of them: one file each under Orders and other.
  EXPECT_EQ(clear_cached_stages(ws_, std::nullopt), 2u);
  EXPECT_TRUE(cache_inventory(ws_).empty());
}

// A pipeline folder whose name a file-name rule would rewrite ("a+b" -> "a_b") is removed by its
// own name; the folder that the rewritten name points at is another pipeline's and stays.
TEST_F(CacheInventoryTest, ClearNeverRemovesAFolderOtherThanTheListedOne) {
  file("a+b/n/k.parquet", 1);
  file("a_b/n/k.parquet", 1);
  EXPECT_EQ(clear_cached_stages(ws_, std::string("a+b")), 1u);
  EXPECT_FALSE(fs::exists(ws_ / "cache/a+b/n"));
  EXPECT_TRUE(fs::exists(ws_ / "cache/a_b/n/k.parquet"));
}

}  // namespace
}  // namespace sorbel
