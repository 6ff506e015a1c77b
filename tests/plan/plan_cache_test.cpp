/*
 * Checks the cache that saves a stage's rows as a Parquet file and reads them back in a later
 * build. One group covers the key, which depends on the stage's SQL, the key of its upstream stage
 * and the state of files named in the SQL, and the file name stem. The other runs
 * apply_stage_result_cache over hand-made stages in a temporary workspace, compares the rewritten
 * SQL and, in some tests, runs it with the DuckDB command line tool. The workspace is found
 * through an environment variable, so it must be set before stages are rewritten.
 */
#include "engine/plan/plan_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace sorbel {
namespace {

TEST(StageResultKey, SipHashMatchesTheReferenceVectors) {
  // SipHash-2-4 with key 00..0f, the reference vectors of its authors; SipHash-1-3 is the same
  // code with fewer rounds.
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  std::string fifteen;
  // The bytes are 0 to 14 and start with a zero byte, so they are pushed one by one. SipHash reads
  // words of 8 bytes, so 15 bytes give one full word and a tail of 7, the longest tail there is.
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(fifteen, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash13("abc"), siphash("abc", 0, 0, 1, 3));
}

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side apart. Anything left
    // under the same name by an earlier run is removed first, since a leftover cache file would
    // turn a first build into a second.
    dir_ = fs::temp_directory_path() /
           ("plan_cache_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using StageResultKeyFiles = TempDir;

TEST_F(StageResultKeyFiles, KeyFollowsSqlUpstreamAndNamedFiles) {
  const fs::path csv = dir_ / "orders.csv";
  std::ofstream(csv) << "id\n1\n";
  const std::string sql = "SELECT * FROM read_csv('" + csv.string() + "')";
  const std::string key = stage_result_key(sql, std::nullopt);
  // 16 lowercase hex digits hold the 64 bits of the hash, and the key can go into a file name as
  // it is.
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stage_result_key(sql, std::nullopt), key);
  EXPECT_NE(stage_result_key(sql + " ", std::nullopt), key);
  // The upstream key is part of the hash, so equal SQL with and without one gives different keys.
  EXPECT_NE(stage_result_key(sql, std::string("0000000000000000")), key);

  // The temporary stream closes at the end of the statement, so the file has grown from 5 to 7
  // bytes by the time the next key is taken.
  std::ofstream(csv, std::ios::app) << "2\n";  // size changes
  const std::string grown = stage_result_key(sql, std::nullopt);
  EXPECT_NE(grown, key);
  // Moves the time by a whole hour, well beyond the clock steps of file systems, while the size
  // stays at 7 bytes. The time alone must change the key.
  fs::last_write_time(csv, fs::last_write_time(csv) - std::chrono::hours(1));  // age changes
  EXPECT_NE(stage_result_key(sql, std::nullopt), grown);
}

TEST_F(StageResultKeyFiles, GlobsAndPathsWithoutSlashAreNotStamped) {
  const fs::path star = dir_ / "a*.csv";  // a real file whose name holds the star
  std::ofstream(star) << "x\n";
  const std::string glob_sql = "SELECT * FROM read_csv('" + star.string() + "')";
  const std::string before = stage_result_key(glob_sql, std::nullopt);
  std::ofstream(star, std::ios::app) << "more\n";
  // The file exists under exactly this name and has grown, yet the key stays: a star in the path
  // is enough to leave it out.
  EXPECT_EQ(stage_result_key(glob_sql, std::nullopt), before);

  // Lies in the working directory because the path must have no slash. TearDown does not reach it
  // there, so the test removes it itself.
  const fs::path local = "plan_cache_no_slash.csv";
  std::ofstream(local) << "x\n";
  const std::string bare_sql = "SELECT * FROM read_csv('plan_cache_no_slash.csv')";
  const std::string bare = stage_result_key(bare_sql, std::nullopt);
  std::ofstream(local, std::ios::app) << "more\n";
  EXPECT_EQ(stage_result_key(bare_sql, std::nullopt), bare);
  fs::remove(local);
}

TEST(StageResultKey, FileStemKeepsLettersAndDigitsOfAnyScript) {
  // Each character that is neither letter nor digit becomes one underscore, so different ids can
  // share a stem; the key in the file name tells them apart.
  EXPECT_EQ(cache_file_stem("sales.2024"), "sales_2024");
  EXPECT_EQ(cache_file_stem("café-β 1"), "café_β_1");
  EXPECT_EQ(cache_file_stem("../x"), "___x");
}

class ResultCache : public TempDir {
 protected:
  void SetUp() override {
    // Must come first, as the variable set below points to the folder made here.
    TempDir::SetUp();
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv runs. An empty optional means the variable was not set, and TearDown then unsets it.
    if (const char* old = std::getenv("SORBEL_WORKSPACE")) saved_ = old;
    ::setenv("SORBEL_WORKSPACE", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("SORBEL_WORKSPACE", saved_->c_str(), 1);
    else ::unsetenv("SORBEL_WORKSPACE");
    TempDir::TearDown();
  }
  std::optional<std::string> saved_;
};

// Gives each node the same component, so whether a stage is rewritten depends on the cache flag
// and on the stage's own fields.
PipelineNode filter_node(std::string id, bool cache) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.componentId = "xf.filter";
  n.data.properties = JsonValue(Json{{"cache", cache}});
  return n;
}

// main_input names the stage whose key is mixed into this one's; without it the stage is keyed as
// having no upstream.
PlanStage stage_with_input(std::string id, std::string sql,
                           std::optional<std::string> main_input = std::nullopt) {
  PlanStage s;
  s.node_id = std::move(id);
  s.sql = std::move(sql);
  s.main_input = std::move(main_input);
  return s;
}

std::string run_duckdb(const fs::path& db, const std::string& sql, const fs::path& dir) {
  const fs::path script = dir / "script.sql";
  std::ofstream(script) << sql << "\n";
  // Errors are merged into the output and -bail stops at the first one, so an empty result means
  // that no statement complained. SQL goes in through a file, which keeps its quotes away from the
  // shell.
  std::string command = std::string(SORBEL_BIN_DIR "/duckdb") + " -json -bail " + db.string() +
                        " < " + script.string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    ::pclose(pipe);
  }
  return output;
}

TEST_F(ResultCache, FirstBuildSavesTheResultAndTheNextOneReadsIt) {
  const std::string own = "CREATE OR REPLACE VIEW \"sales.2024\" AS SELECT 42 AS x";
  const std::vector<PipelineNode> nodes{filter_node("sales.2024", true)};
  std::vector<PlanStage> first{stage_with_input("sales.2024", own)};
  apply_stage_result_cache(first, nodes);

  // Taken from the SQL before rewriting, which is also what a later build starts from; that is how
  // both arrive at the same file name.
  const std::string key = stage_result_key(own, std::nullopt);
  const fs::path file = dir_ / ".sorbel" / "sorbel_cache" / ("sales_2024-" + key + ".parquet");
  const std::string read = "CREATE OR REPLACE VIEW \"sales.2024\" AS SELECT * FROM read_parquet('" +
                           file.string() + "')";
  // On a miss the stage computes its view, copies it to the file and then points the view at that
  // file, so later stages read the saved rows and do not compute them again.
  EXPECT_EQ(first[0].sql, own + ";\nCOPY (SELECT * FROM \"sales.2024\") TO '" + file.string() +
                              "' (FORMAT PARQUET);\n" + read);
  EXPECT_TRUE(fs::is_directory(file.parent_path()));

  // The statements really save the result where the next build looks for it.
  EXPECT_EQ(run_duckdb(dir_ / "run1.duckdb", first[0].sql + ";", dir_), "");
  ASSERT_TRUE(fs::exists(file));

  std::vector<PlanStage> second{stage_with_input("sales.2024", own)};
  apply_stage_result_cache(second, nodes);
  // The file now exists, so the original SELECT is gone and just the read is left. Running it in a
  // fresh database, run2, shows that the 42 comes from the file.
  EXPECT_EQ(second[0].sql, read);
  // Counted from the saved file's footers, as a Parquet source is.
  ASSERT_NE(scan_of(second[0]), nullptr);
  EXPECT_TRUE(scan_of(second[0])->metadata_counted);
  EXPECT_EQ(run_duckdb(dir_ / "run2.duckdb", second[0].sql + "; SELECT x FROM \"sales.2024\";", dir_),
            "[{\"x\":42}]\n");
}

// A table cannot be replaced by a view, and needs no re-pointing: it holds the saved rows.
TEST_F(ResultCache, ATableRelationIsSavedAndKept) {
  const std::string own = "CREATE OR REPLACE TABLE \"t\" AS SELECT 7 AS x";
  const std::vector<PipelineNode> nodes{filter_node("t", true)};
  std::vector<PlanStage> first{stage_with_input("t", own)};
  apply_stage_result_cache(first, nodes);
  const fs::path file =
      dir_ / ".sorbel" / "sorbel_cache" / ("t-" + stage_result_key(own, std::nullopt) + ".parquet");
  EXPECT_EQ(first[0].sql,
            own + ";\nCOPY (SELECT * FROM \"t\") TO '" + file.string() + "' (FORMAT PARQUET)");
  EXPECT_EQ(run_duckdb(dir_ / "run1.duckdb", first[0].sql + "; SELECT x FROM t;", dir_),
            "[{\"x\":7}]\n");
  ASSERT_TRUE(fs::exists(file));
  std::vector<PlanStage> second{stage_with_input("t", own)};
  apply_stage_result_cache(second, nodes);
  // Run in a new database, so the table of the first run cannot supply the row.
  EXPECT_EQ(run_duckdb(dir_ / "run2.duckdb", second[0].sql + "; SELECT x FROM t;", dir_),
            "[{\"x\":7}]\n");
}

// A checkpoint whose rows come from the cache writes no file, so it claims none: the run would
// otherwise stage a file its SQL no longer names and fail.
TEST_F(ResultCache, ACheckpointReadFromTheCacheClaimsNoFile) {
  const std::string own =
      "CREATE OR REPLACE VIEW \"cp\" AS SELECT 1 AS x; COPY (SELECT * FROM \"up\") TO '/o/cp.parquet' "
      "(FORMAT PARQUET, USE_TMP_FILE false)";
  const std::vector<PipelineNode> nodes{filter_node("cp", true)};
  std::vector<PlanStage> first{stage_with_input("cp", own)};
  // The checkpoint's own output file, the same path as in its COPY. On a miss that COPY still
  // runs, so the claim must stay.
  first[0].local_target = "/o/cp.parquet";
  apply_stage_result_cache(first, nodes);
  EXPECT_EQ(first[0].local_target, "/o/cp.parquet");
  EXPECT_NE(first[0].sql.find("TO '/o/cp.parquet'"), std::string::npos) << first[0].sql;

  const fs::path file =
      dir_ / ".sorbel" / "sorbel_cache" / ("cp-" + stage_result_key(own, std::nullopt) + ".parquet");
  // Not real Parquet, which is enough here: the SQL is not run, and the file merely has to exist.
  // The first call has already made its folder.
  std::ofstream(file) << "saved";
  std::vector<PlanStage> second{stage_with_input("cp", own)};
  second[0].local_target = "/o/cp.parquet";
  apply_stage_result_cache(second, nodes);
  EXPECT_EQ(second[0].sql.find("/o/cp.parquet"), std::string::npos) << second[0].sql;
  EXPECT_EQ(second[0].local_target, std::nullopt);
}

TEST_F(ResultCache, OnlyCachedRelationStagesAreRewrittenButEveryKeyFeedsDownstream) {
  std::vector<PipelineNode> nodes{filter_node("a", false), filter_node("b", true),
                                  filter_node("snk", true), filter_node("nat", true),
                                  filter_node("quiet", true)};
  auto build = [&](const std::string& a_sql) {
    std::vector<PlanStage> stages{stage_with_input("a", a_sql),
                                  stage_with_input("b", "CREATE VIEW b AS SELECT * FROM a", "a"),
                                  stage_with_input("snk", "COPY b TO 'x.csv'", "b"),
                                  stage_with_input("nat", "N"), stage_with_input("quiet", "Q")};
    // Each of these stages has the cache flag on its node and is passed over for another reason:
    // snk is a sink, nat runs natively and quiet makes no relation.
    stages[2].sink.emplace();
    stages[3].native = NativeStage{"run_python", JsonValue()};
    stages[4].no_relation = true;
    apply_stage_result_cache(stages, nodes);
    return stages;
  };
  auto one = build("CREATE VIEW a AS SELECT 1");
  EXPECT_EQ(one[0].sql, "CREATE VIEW a AS SELECT 1");
  EXPECT_EQ(one[2].sql, "COPY b TO 'x.csv'");
  EXPECT_EQ(one[3].sql, "N");
  EXPECT_EQ(one[4].sql, "Q");
  EXPECT_TRUE(one[1].sql.starts_with("CREATE VIEW b AS SELECT * FROM a;\nCOPY"));

  // A change upstream of b gives b a new cache file.
  auto two = build("CREATE VIEW a AS SELECT 2");
  // b's own SQL is the same in both builds. The difference comes through the key of a, which is
  // worked out even though a itself is not cached.
  EXPECT_NE(one[1].sql, two[1].sql);
}

// The fixture has set the variable, so it is taken away again here; TearDown puts the earlier
// state back.
TEST_F(ResultCache, NothingHappensWithoutAWorkspace) {
  ::unsetenv("SORBEL_WORKSPACE");
  std::vector<PlanStage> stages{stage_with_input("b", "CREATE VIEW b AS SELECT 1")};
  apply_stage_result_cache(stages, {filter_node("b", true)});
  EXPECT_EQ(stages[0].sql, "CREATE VIEW b AS SELECT 1");
}

TEST_F(ResultCache, AFolderThatCannotBeMadeLeavesTheStagesAlone) {
  // A plain file takes the name of the parent folder, so the cache folder cannot be created
  // beneath it. The stage then keeps its SQL and is computed as if it were not cached.
  std::ofstream(dir_ / ".sorbel") << "a file where the folder should be";
  std::vector<PlanStage> stages{stage_with_input("b", "CREATE VIEW b AS SELECT 1")};
  apply_stage_result_cache(stages, {filter_node("b", true)});
  EXPECT_EQ(stages[0].sql, "CREATE VIEW b AS SELECT 1");
}

}  // namespace
}  // namespace sorbel
