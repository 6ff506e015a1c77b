// Two snk.ducklake runs committing one table at once, on a catalog in each host the layer reaches:
// the first is held right before its commit (after it read the catalog and wrote its data file)
// while the second commits (tests/support/commit_race.h). An append the other commit does not
// conflict with is committed again after it, so both runs' rows are in the table once; a write
// the other commit conflicts with (an overwrite of rows it never saw, a table both created)
// fails saying so, and leaves neither a row nor a data file of its own.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e_runs/lakehouse/ducklake_layer_support.h"
#include "tests/support/commit_race.h"
#include "tests/support/file_locks.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;
using testing_lake::LakeHost;
using testing_lake::LakeRun;

template <class H>
class LakeCommitRace : public LakeRun<H> {
 protected:
  // The catalog as a run in another folder names it.
  std::string catalog_anywhere() const {
    if constexpr (H::kHost == LakeHost::DuckDb) return (this->dir_.path() / "lake.ducklake").string();
    if constexpr (H::kHost == LakeHost::Sqlite) return "sqlite:" + (this->dir_.path() / "lake.sqlite").string();
    return this->catalog();
  }
  // A folder of the test's folder holding in.csv and p.json, which writes it into table t.
  fs::path writer(const std::string& name, const std::string& csv, const std::string& mode) {
    const fs::path folder = this->dir_.path() / name;
    fs::create_directories(folder);
    write_text(folder / "in.csv", csv);
    write_text(folder / "p.json",
               testing_util::source_to_sink_pipeline(
                   "src.csv", R"({"path": "in.csv"})", "snk.ducklake",
                   fmt::format(R"({{"path": "{}", "dataPath": "{}", "tableName": "t", "mode": "{}"}})", catalog_anywhere(),
                               this->data_root(), mode)));
    return folder;
  }
  ProcResult run_in(const fs::path& folder) { return run_runner({"--pipeline", "p.json"}, folder, this->env_); }
  // The table's ids as src.ducklake reads them, sorted, one a line.
  std::string ids() {
    ProcResult r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "t"}})", this->lake_props()), "snk.csv",
                             R"({"path": "out.csv"})");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::istringstream lines(read_text(this->dir_.path() / "out.csv"));
    std::vector<long> out;
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line))
      if (!line.empty()) out.push_back(std::stol(line.substr(0, line.find(','))));
    std::sort(out.begin(), out.end());
    std::string text;
    for (long id : out) text += std::to_string(id) + "\n";
    return text;
  }
};

TYPED_TEST_SUITE(LakeCommitRace, testing_lake::LakeHosts, testing_lake::LakeHostNames);

// Two appends: the held one is committed again on top of the other's snapshot, with its row ids
// after the other's, and the table holds every row once.
TYPED_TEST(LakeCommitRace, AnAppendBeatenByAnotherIsCommittedAfterIt) {
  ASSERT_EQ(this->run_in(this->writer("seed", "id,name\n1,a\n2,b\n", "append")).code, 0);
  const fs::path held = this->writer("held", "id,name\n10,x\n11,y\n12,z\n", "append");
  const fs::path other = this->writer("other", "id,name\n20,p\n21,q\n", "append");
  auto race = testing_race::commit_between(held, this->env_, [&] { return this->run_in(other); });
  ASSERT_EQ(race.meanwhile.code, 0) << race.meanwhile.out << race.meanwhile.err;
  EXPECT_NE(race.meanwhile.out.find("ducklake: wrote 2 rows to main.t as snapshot 2"), std::string::npos) << race.meanwhile.out;
  ASSERT_EQ(race.held.code, 0) << race.held.out << race.held.err;
  EXPECT_NE(race.held.out.find("ducklake: wrote 3 rows to main.t as snapshot 3"), std::string::npos) << race.held.out;

  EXPECT_EQ(this->ids(), "1\n2\n10\n11\n12\n20\n21\n");
  EXPECT_EQ(this->q("SELECT snapshot_id, changes_made FROM ducklake_snapshot_changes WHERE snapshot_id > 1 ORDER BY 1"),
            "2|inserted_into_table:1\n3|inserted_into_table:1\n");
  // Each file's row ids follow the last: the held run's were numbered again after the other's.
  EXPECT_EQ(this->q("SELECT begin_snapshot, record_count, row_id_start FROM ducklake_data_file ORDER BY data_file_id"),
            "1|2|0\n2|2|2\n3|3|4\n");
  EXPECT_EQ(this->q("SELECT record_count, next_row_id FROM ducklake_table_stats"), "7|7\n");
  EXPECT_EQ(this->q("SELECT column_id, min_value, max_value FROM ducklake_table_column_stats ORDER BY 1"), "1|1|21\n2|a|z\n");
  EXPECT_EQ(this->data_files_on_disk(), 3u);
}

// Writes another commit conflicts with: an overwrite of a table another run appended to, and a
// table both runs create. The held run fails saying so; the table is as the other left it, and no
// file of the failed write stays.
TYPED_TEST(LakeCommitRace, AWriteTheOtherCommitConflictsWithWritesNothing) {
  struct Case {
    const char* name;
    bool seeded;
    const char* held_mode;
    const char* conflict;  // the change named
    const char* ids;
  };
  const Case cases[] = {
      {"overwrite", true, "overwrite", "inserted_into_table:1", "1\n2\n20\n21\n"},
      {"both_create", false, "append", "created_table:\"main\".\"t\"", "20\n21\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(this->data_root(), ec);
    fs::remove(this->dir_.path() / "lake.ducklake", ec);
    fs::remove(this->dir_.path() / "lake.sqlite", ec);
    if constexpr (TypeParam::kHost == LakeHost::Postgres) {
      this->database_ += "x";
      this->sql(fmt::format("CREATE DATABASE {}", this->database_));
    }
    if (c.seeded) {
      ASSERT_EQ(this->run_in(this->writer("seed", "id,name\n1,a\n2,b\n", "append")).code, 0);
    }
    const std::uint64_t files_before = this->data_files_on_disk() + 1;
    const fs::path held = this->writer("held", "id,name\n10,x\n", c.held_mode);
    const fs::path other = this->writer("other", "id,name\n20,p\n21,q\n", "append");
    auto race = testing_race::commit_between(held, this->env_, [&] { return this->run_in(other); });
    ASSERT_EQ(race.meanwhile.code, 0) << race.meanwhile.out << race.meanwhile.err;
    EXPECT_NE(race.held.code, 0) << race.held.out;
    const std::string said = race.held.out + race.held.err;
    EXPECT_NE(said.find("another writer committed first; nothing was written"), std::string::npos) << said;
    EXPECT_NE(said.find(c.conflict), std::string::npos) << said;
    EXPECT_EQ(this->ids(), c.ids);
    EXPECT_EQ(this->data_files_on_disk(), files_before);
  }
}

// A compaction planned on a snapshot another writer moved past is not committed: it says so, and
// the merged file it wrote is taken back; the other writer's rows stay.
TYPED_TEST(LakeCommitRace, ACompactionBeatenByAnotherCommitWritesNothing) {
  ASSERT_EQ(this->run_in(this->writer("seed1", "id,name\n1,a\n", "append")).code, 0);
  ASSERT_EQ(this->run_in(this->writer("seed2", "id,name\n2,b\n", "append")).code, 0);
  const fs::path held = this->dir_.path() / "held";
  fs::create_directories(held);
  write_text(held / "p.json",
             fmt::format(R"({{"nodes":[
      {{"id":"feed","position":{{"x":0,"y":0}},"data":{{"label":"Feed","componentId":"src.ducklake.maintain","properties":{{"path": "{}", "dataPath": "{}", "operation": "compact"}}}}}},
      {{"id":"out","position":{{"x":1,"y":0}},"data":{{"label":"Out","componentId":"snk.csv","properties":{{"path":"out.csv"}}}}}}],
      "edges":[{{"id":"e1","source":"feed","target":"out"}}]}})",
                         this->catalog_anywhere(), this->data_root()));
  const fs::path other = this->writer("other", "id,name\n20,p\n", "append");
  auto race = testing_race::commit_between(held, this->env_, [&] { return this->run_in(other); });
  ASSERT_EQ(race.meanwhile.code, 0) << race.meanwhile.out << race.meanwhile.err;
  EXPECT_NE(race.held.code, 0) << race.held.out;
  const std::string said = race.held.out + race.held.err;
  EXPECT_NE(said.find("another writer committed first; nothing was written"), std::string::npos) << said;
  EXPECT_EQ(this->ids(), "1\n2\n20\n");
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot_changes WHERE changes_made LIKE 'compacted%'"), "0\n");
  EXPECT_EQ(this->data_files_on_disk(), 3u);
}

// A DuckDB catalog file another process holds open is waited for, not failed with DuckDB's words
// ("Conflicting lock is held"): the held run's commit finds the file locked by another duckdb,
// and commits once that one lets it go.
using DuckDbCatalogRace = LakeCommitRace<testing_lake::DuckDbHost>;
TEST_F(DuckDbCatalogRace, ACatalogFileAnotherProcessHoldsIsWaitedFor) {
  ASSERT_EQ(this->run_in(this->writer("seed", "id,name\n1,a\n", "append")).code, 0);
  const fs::path held = this->writer("held", "id,name\n10,x\n", "append");
  const fs::path release = held / "commit.release";
  EnvChanges env = this->env_;
  env["SORBEL_TEST_HOLD_AT"] = "lake-commit:1:" + release.string();
  BackgroundProgram run(runner_bin(), {"--pipeline", "p.json"}, held, env, held / "run.out", held / "run.err");
  ASSERT_TRUE(wait_until([&] { return fs::exists(release.string() + ".held"); }, std::chrono::seconds(60)))
      << read_text(held / "run.err");
  // Another duckdb opens the catalog file and keeps it until its input ends.
  const fs::path catalog = this->dir_.path() / "lake.ducklake";
  const fs::path holder_said = held / "holder.out";
  FILE* holder = ::popen(
      fmt::format("'{}' '{}' >'{}' 2>&1", duckdb_bin().string(), catalog.string(), holder_said.string()).c_str(), "w");
  ASSERT_NE(holder, nullptr);
  const bool locked =
      wait_until([&] { return testing_locks::write_lock_held(catalog); }, std::chrono::seconds(20));
  EXPECT_TRUE(locked) << "the holding duckdb never locked the catalog: " << read_text(holder_said);
  write_text(release, "go\n");
  // The held run meets the lock now; it is let go a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::pclose(holder);
  auto ended = run.wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << ended->out << ended->err;
  EXPECT_EQ(this->ids(), "1\n10\n");
}

}  // namespace
}  // namespace sorbel::e2e
