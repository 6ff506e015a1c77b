// snk.duckdb on a full disk, through the real runner: the database file lies on a small tmpfs
// mounted for the test, and a write larger than the room left fails. The database must then be
// as it was before the write: its former size, no write-ahead log beside it, its table whole and
// readable by a DuckDB that opens it afresh. Both ways a run executes its stages, and the modes
// that replace a table and that add to one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// How the run executes the sink: a retry setting keeps it out of the whole-run script, so the
// run walks stage by stage (and the failing write is tried twice).
enum class RunPath { WholeRunScript, StageByStage };

class DuckdbSinkFullDisk : public testing::TestWithParam<RunPath> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the size-limited tmpfs that stands for a full disk needs root";
    disk_ = dir_.path() / "disk";
    fs::create_directories(disk_);
    ProcResult mounted = run_program("/bin/mount", {"-t", "tmpfs", "-o", "size=3m", "tmpfs", disk_.string()}, dir_.path());
    if (mounted.code != 0) {
      disk_.clear();
      GTEST_SKIP() << "cannot mount a size-limited tmpfs here: " << mounted.err;
    }
  }
  void TearDown() override {
    if (!disk_.empty()) run_program("/bin/umount", {disk_.string()}, dir_.path());
  }

  TempDir dir_;
  fs::path disk_;
};

TEST_P(DuckdbSinkFullDisk, AFailedWriteLeavesTheDatabaseAsItWas) {
  for (const char* mode : {"overwrite", "append"}) {
    SCOPED_TRACE(mode);
    const fs::path db = disk_ / "t.duckdb";
    std::error_code gone;
    fs::remove(db, gone);
    ProcResult made = run_program(duckdb_bin(),
                                  {db.string(), "-c",
                                   "CREATE TABLE keep AS SELECT range AS i, md5(range::VARCHAR) AS s FROM range(20000); "
                                   "CHECKPOINT"},
                                  dir_.path());
    ASSERT_EQ(made.code, 0) << made.err;
    const auto size = fs::file_size(db);
    write_text(dir_.path() / "in.csv", "id\n1\n");
    const std::string retry = GetParam() == RunPath::StageByStage ? R"(, "retryAttempts": 2)" : "";
    write_text(dir_.path() / "p.json", R"J({"nodes":[
      {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"src","componentId":"src.csv","properties":{"path":"in.csv"}}},
      {"id":"big","type":"transform","position":{"x":0,"y":0},"data":{"label":"big","componentId":"code.sql",
       "properties":{"sql":"SELECT range AS i, md5(range::VARCHAR) || md5((range + 1)::VARCHAR) AS s FROM range(400000)"}}},
      {"id":"out","type":"sink","position":{"x":0,"y":0},"data":{"label":"out","componentId":"snk.duckdb",
       "properties":{"database":")J" + db.string() + R"J(","tableName":"keep","mode":")J" + mode + "\"" + retry + R"J(}}}],
      "edges":[{"id":"e1","source":"src","target":"big"},{"id":"e2","source":"big","target":"out"}]})J");
    ProcResult r = run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(db.string() + " is back as it was before the write"), std::string::npos) << r.out;
    EXPECT_EQ(fs::file_size(db), size);
    EXPECT_FALSE(fs::exists(db.string() + ".wal"));
    ProcResult read = run_program(duckdb_bin(), {db.string(), "-c", "SELECT count(*), sum(i), count(DISTINCT s) FROM keep"},
                                  dir_.path());
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("20000\t199990000\t20000"), std::string::npos) << read.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DuckdbSinkFullDisk, testing::Values(RunPath::WholeRunScript, RunPath::StageByStage),
                         [](const auto& info) {
                           return std::string(info.param == RunPath::StageByStage ? "StageByStage" : "WholeRunScript");
                         });

}  // namespace
}  // namespace sorbel::e2e
