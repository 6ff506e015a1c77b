#include "engine/base/files/early_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScratchDir;
using testing_support::write_file;

void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

// Waits up to 10 s for the count of syncs to pass `than`.
std::uint64_t syncs_past(const EarlySync& sync, std::uint64_t than) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (sync.syncs() <= than && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return sync.syncs();
}

// A file is synced when it has grown since the last look, and not again while it stays as it
// is; what is empty, missing or a link is never synced, and none of them stops the file beside
// them from being synced.
TEST(EarlySync, SyncsWhatGrewAndSkipsWhatCannotOrNeedNotBe) {
  ScratchDir dir;
  const fs::path file = dir / "out.csv";
  write_file(file, "");
  write_file(dir / "target.csv", "a,b\n");
  fs::create_symlink(dir / "target.csv", dir / "link.csv");
  fs::create_directory(dir / "folder");
  EarlySync sync({dir / "missing.csv", dir / "link.csv", dir / "folder", file}, 2ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sync.syncs(), 0u) << "an empty file, a link, a folder and a missing file";

  append(file, "a,b\n1,2\n");
  const std::uint64_t first = syncs_past(sync, 0);
  EXPECT_EQ(first, 1u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sync.syncs(), first) << "nothing changed since";

  append(file, "3,4\n");
  append(dir / "target.csv", "5,6\n");
  EXPECT_EQ(syncs_past(sync, first), first + 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sync.syncs(), first + 1) << "the link's target grew, the link is not followed";

  // A folder stands for the files below it, a link among them not followed.
  fs::create_directories(dir / "folder" / "region=EU");
  fs::create_symlink(dir / "target.csv", dir / "folder" / "link.csv");
  append(dir / "folder" / "region=EU" / "part-0.parquet", "PAR1");
  EXPECT_EQ(syncs_past(sync, first + 1), first + 2);
  append(dir / "target.csv", "9,9\n");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sync.syncs(), first + 2);

  // Stopped, it looks no more; a second stop and the destructor are no-ops.
  sync.stop();
  append(file, "7,8\n");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sync.syncs(), first + 2);
  sync.stop();
}

}  // namespace
}  // namespace sorbel
