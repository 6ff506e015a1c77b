#include "engine/exec/loop/run_cleanup.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/base/process/writer_tag.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/gone_process.h"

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

namespace sorbel {
namespace {

using testing_support::read_file;

// This process's own owner record with `line` (one "key value" line of it) replaced.
std::string owner_record_with(const fs::path& scratch, const std::string& key,
                              const std::string& value) {
  const fs::path probe = scratch / "probe";
  fs::create_directories(probe);
  EXPECT_TRUE(write_run_folder_owner(probe, "run.duckdb"));
  std::string record = read_file(probe / kRunFolderOwnerFile);
  fs::remove_all(probe);
  if (key.empty()) return record;
  const auto at = record.find("\n" + key + " ");
  EXPECT_NE(at, std::string::npos) << record;
  const auto end = record.find('\n', at + 1);
  return record.substr(0, at + 1) + key + " " + value + record.substr(end);
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() { return static_cast<pid_t>(testing_support::gone_process_id()); }

TEST(StaleRunFolders, OnlyFoldersOfProvablyGoneOwnersAreRemoved) {
  ScratchDir scratch;
  const fs::path tmp = scratch / "tmp";
  fs::create_directories(tmp);
  const auto own_ticks = process_start_ticks(::getpid());
  ASSERT_TRUE(own_ticks);

  struct Case {
    std::string name;
    std::optional<std::string> record;  // absent: no owner record
    bool removed;
  };
  const std::vector<Case> cases = {
      {"sorbel_run_alive1", owner_record_with(scratch.path(), "", ""), false},
      {"sorbel_run_ended1", owner_record_with(scratch.path(), "pid", std::to_string(ended_pid())), true},
      // Our id, but a process started at another time: the owner died and the id was reused.
      {"sorbel_run_reuse1", owner_record_with(scratch.path(), "start", std::to_string(*own_ticks + 1)),
       true},
      {"sorbel_run_boot01", owner_record_with(scratch.path(), "boot", "an-earlier-boot"), true},
      // Ids of another pid namespace say nothing about processes here.
      {"sorbel_run_ns0001", owner_record_with(scratch.path(), "pidns", "pid:[1]"), false},
      {"sorbel_run_none01", std::nullopt, false},
      {"sorbel_run_junk01", std::string("pid 1\n"), false},
      {"sorbel_run_half01", owner_record_with(scratch.path(), "", "").substr(0, 30), false},
      {"other_ended00001", owner_record_with(scratch.path(), "pid", std::to_string(ended_pid())), false},
  };
  for (const auto& c : cases) {
    fs::create_directories(tmp / c.name / "inner");
    write_file(tmp / c.name / "inner" / "data", "x");
    if (c.record) write_file(tmp / c.name / kRunFolderOwnerFile, *c.record);
  }
  // A link named like a run folder, to a folder whose owner is gone: neither is touched.
  const fs::path target = scratch / "elsewhere";
  fs::create_directories(target);
  write_file(target / kRunFolderOwnerFile,
             owner_record_with(scratch.path(), "pid", std::to_string(ended_pid())));
  fs::create_directory_symlink(target, tmp / "sorbel_run_link01");

  EXPECT_EQ(remove_stale_run_folders(tmp), 3u);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(tmp / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(tmp / "sorbel_run_link01"));
  EXPECT_TRUE(fs::exists(target / kRunFolderOwnerFile));
}

TEST(StaleRunFolders, TheDatabaseSpillFolderOfAGoneOwnerGoesToo) {
  ScratchDir scratch;
  const fs::path tmp = scratch / "tmp";
  const fs::path spill = scratch / "spill";
  fs::create_directories(tmp / "sorbel_run_gone01");
  fs::create_directories(spill / "run.duckdb");
  write_file(tmp / "sorbel_run_gone01" / kRunFolderOwnerFile,
             owner_record_with(scratch.path(), "pid", std::to_string(ended_pid())));
  testing_support::EnvOverride temp("SORBEL_TEMP_DIR", spill.string());
  EXPECT_EQ(remove_stale_run_folders(tmp), 1u);
  EXPECT_FALSE(fs::exists(spill / "run.duckdb"));
  EXPECT_TRUE(fs::exists(spill));
}

TEST(StaleRunFolders, StartTicksAreReadPastACommandNameWithSpacesAndParentheses) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a) (b c) d", 0, 0, 0);
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto own = process_start_ticks(::getpid());
  const auto named = process_start_ticks(child);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(own && named);
  // Started after us: a later or equal tick count; a misparse lands on another field.
  EXPECT_GE(*named, *own);
  EXPECT_LT(*named - *own, 100u * 3600);
  EXPECT_FALSE(process_start_ticks(child));
}

// A folder its writer made and never recorded its owner in (killed between the two) is judged
// by its name: create_run_folder's form names the machine, the process and its start time.
TEST(StaleRunFolders, ARecordlessFolderIsJudgedByTheWriterItsNameCarries) {
  ScratchDir scratch;
  const fs::path tmp = scratch / "tmp";
  fs::create_directories(tmp);
  const auto own_ticks = process_start_ticks(::getpid());
  ASSERT_TRUE(own_ticks);
  const std::string host = this_host_tag();
  const std::string other_host = host == "00000000" ? "11111111" : "00000000";
  const std::string gone = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  const std::string ticks = std::to_string(*own_ticks);

  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"sorbel_run_" + host + "-" + gone + "-1_aaaaaa", true},
      {"sorbel_run_done_" + host + "-" + gone + "-1_bbbbbb", true},
      {"sorbel_run_dbt_" + host + "-" + gone + "-1_cccccc", true},
      {"sorbel_run_" + host + "-" + self + "-" + ticks + "_dddddd", false},
      // Our id, started at another time: the writer ended and the id was reused.
      {"sorbel_run_" + host + "-" + self + "-" + std::to_string(*own_ticks + 1) + "_eeeeee", true},
      // Another machine's process, or a name that says nothing whole of its writer.
      {"sorbel_run_" + other_host + "-" + gone + "-1_ffffff", false},
      {"sorbel_run_" + host + "-" + gone + "_gggggg", false},
      {"sorbel_run_" + host + "-" + gone + "-x_hhhhhh", false},
      {"sorbel_run_" + gone + "_iiiiii", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(tmp / c.name);
    write_file(tmp / c.name / "owner.partial", "sorbel run");
  }
  // A readable record speaks over the name: this one's owner still runs.
  const std::string recorded = "sorbel_run_" + host + "-" + gone + "-1_jjjjjj";
  fs::create_directories(tmp / recorded);
  write_file(tmp / recorded / kRunFolderOwnerFile, owner_record_with(scratch.path(), "", ""));

  EXPECT_EQ(remove_stale_run_folders(tmp), 4u);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(tmp / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(tmp / recorded));
}

// What create_run_folder makes is private, named in the form the sweep reads, and recorded.
TEST(StaleRunFolders, ACreatedRunFolderCarriesItsWriterInItsName) {
  ScratchDir scratch;
  auto folder = create_run_folder(scratch.path(), "done_", "run.duckdb");
  ASSERT_TRUE(folder);
  const std::string name = folder->filename().string();
  EXPECT_TRUE(name.starts_with("sorbel_run_done_" + own_writer_tag('-') + "-")) << name;
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(*folder / kRunFolderOwnerFile));
  EXPECT_EQ(remove_stale_run_folders(scratch.path()), 0u);
  EXPECT_TRUE(fs::exists(*folder));
}

}  // namespace
}  // namespace sorbel
