#include "engine/exec/run_cleanup.h"

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::EnvOverride;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace fs = std::filesystem;

TEST(RunDatabaseGuard, DeletesTheDatabaseItsLogAndItsPartFilesOnly) {
  ScratchDir dir;
  EnvOverride temp("SORBEL_TEMP_DIR", std::nullopt);
  for (const char* name : {"run.duckdb", "run.duckdb.wal", "run.duckdb.part-1.parquet",
                           "run.duckdb.parquet", "run.duckdb2.parquet",
                           "run.duckdb.parquet.bak", "other.parquet"}) {
    write_file(dir / name, "x");
  }
  { RunDatabaseGuard guard(dir / "run.duckdb"); }
  for (const char* gone : {"run.duckdb", "run.duckdb.wal", "run.duckdb.part-1.parquet",
                           "run.duckdb.parquet"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  for (const char* kept : {"run.duckdb2.parquet", "run.duckdb.parquet.bak", "other.parquet"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
}

TEST(RunDatabaseGuard, ADatabaseThatWasNeverCreatedIsFine) {
  ScratchDir dir;
  { RunDatabaseGuard guard(dir / "never" / "run.duckdb"); }
  { RunDatabaseGuard guard(dir / "run.duckdb"); }
  SUCCEED();
}

TEST(RunDatabaseGuard, DeletesTheSpillFolderUnderTheTempDir) {
  ScratchDir dir;
  fs::create_directories(dir / "spill" / "run.duckdb" / "inner");
  write_file(dir / "spill" / "run.duckdb" / "inner" / "block", "x");
  fs::create_directories(dir / "spill" / "other.duckdb");
  EnvOverride temp("SORBEL_TEMP_DIR", "  " + (dir / "spill").string() + "  ");
  { RunDatabaseGuard guard(dir / "db" / "run.duckdb"); }
  EXPECT_FALSE(fs::exists(dir / "spill" / "run.duckdb"));
  EXPECT_TRUE(fs::exists(dir / "spill" / "other.duckdb"));
}

TEST(RunDatabaseGuard, ABlankTempDirDeletesNoFolder) {
  ScratchDir dir;
  // With a blank variable the joined path would be the bare file name, relative to the
  // working directory; nothing there may go.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::create_directories(dir / "run.duckdb");
  {
    EnvOverride temp("SORBEL_TEMP_DIR", "   ");
    RunDatabaseGuard guard(dir / "db" / "run.duckdb");
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir / "run.duckdb"));
}

TEST(RunDatabaseGuard, AMovedGuardCleansUpOnce) {
  ScratchDir dir;
  write_file(dir / "run.duckdb", "x");
  std::optional<RunDatabaseGuard> outer;
  {
    RunDatabaseGuard inner(dir / "run.duckdb");
    outer.emplace(std::move(inner));
  }
  EXPECT_TRUE(fs::exists(dir / "run.duckdb")) << "the moved-from guard must not clean up";
  outer.reset();
  EXPECT_FALSE(fs::exists(dir / "run.duckdb"));
}

TEST(RemoveAllFiles, SkipsFilesAlreadyGone) {
  ScratchDir dir;
  write_file(dir / "a.json", "[]");
  write_file(dir / "c.json", "[]");
  remove_all_files({dir / "a.json", dir / "b.json", dir / "c.json"});
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  EXPECT_FALSE(fs::exists(dir / "c.json"));
}

TEST(ReturnFilesGuard, DeletesItsFilesWhenReleased) {
  ScratchDir dir;
  write_file(dir / "ret1", "[]");
  {
    ReturnFilesGuard guard;
    guard.add(dir / "ret1");
    guard.add(dir / "never-written");
    EXPECT_TRUE(fs::exists(dir / "ret1"));
  }
  EXPECT_FALSE(fs::exists(dir / "ret1"));
}

}  // namespace
}  // namespace sorbel
