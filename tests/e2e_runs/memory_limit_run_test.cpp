// A node's memoryLimitMb through the real runner: a Parquet file read through the run's views and
// filtered by xf.map under a limit that DuckDB meets with few threads, and fails with as many
// threads as a large machine has (SORBEL_THREADS stands for them here), completes with every
// kept row, from a local file and from an object store alike.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/connectors/remote/s3_fake.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

// 1.5M rows of an id and its md5 text: twelve row groups, each a few MB once decoded, so that
// sixteen threads decoding one each need far more than 64 MB, and one thread far less.
constexpr std::string_view kLimitRows = "SELECT i AS id, md5(i::VARCHAR) AS h FROM range(1500000) t(i)";

class MemoryLimitRun : public testing::Test {
 protected:
  std::string duck(const std::string& sql) {
    ProcResult r = run_program(duckdb_bin(), {":memory:", "-json", "-c", sql}, dir_.path(), env_);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << sql;
    return r.out;
  }
  ProcResult run_filtered(const std::string& source, const std::string& source_props) {
    write_text(dir_.path() / "p.json",
               testing_util::source_transform_sink_pipeline(
                   {source, source_props}, "mid", "Mid",
                   {"xf.map", R"({"filter":"id % 100000 = 0","memoryLimitMb":64})"},
                   {"snk.csv", R"({"path":"out.csv"})"}));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  }
  void expect_kept_rows(const ProcResult& r) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(duck("SELECT count(*) AS n, sum(id) AS s, bool_and(h = md5(id::VARCHAR)) AS same "
                   "FROM read_csv('out.csv', header=true)"),
              "[{\"n\":15,\"s\":10500000,\"same\":true}]\n");
  }

  TempDir dir_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                        {"SORBEL_MEMORY_LIMIT", std::nullopt},
                        {"SORBEL_THREADS", "16"},
                        {"HOME", dir_.path().string()},
                        {"XDG_CACHE_HOME", runs_cache_home()}};
};

TEST_F(MemoryLimitRun, ALimitedFilterOfALocalParquetFileCompletes) {
  duck(fmt::format("COPY ({}) TO 'big.parquet' (FORMAT PARQUET)", kLimitRows));
  expect_kept_rows(run_filtered("src.parquet", R"({"path":"big.parquet"})"));
}

TEST_F(MemoryLimitRun, ALimitedFilterOfAnObjectCompletes) {
  duck(fmt::format("COPY ({}) TO 'big.parquet' (FORMAT PARQUET)", kLimitRows));
  testing_support::S3Fake store;
  store.put("bkt", "big.parquet", read_text(dir_.path() / "big.parquet"));
  expect_kept_rows(run_filtered(
      "src.s3", fmt::format(R"({{"accessKey":"AKIDFAKE","secretKey":"fake","endpoint":"http://{}","urlStyle":"path",)"
                            R"("path":"s3://bkt/big.parquet"}})",
                            store.endpoint())));
}

}  // namespace
}  // namespace sorbel::e2e
