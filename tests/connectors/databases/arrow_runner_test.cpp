// src.adbc through the real sorbel-runner: DuckDB's own ADBC driver (libduckdb.so beside the
// duckdb program) read by the Arrow writer helper, into a CSV sink; and a driver that refuses
// the login, whose password must stay out of everything the run shows or leaves behind.

#include <gtest/gtest.h>

#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

std::string adbc_pipeline(const Json& source_props) {
  return testing_util::source_to_sink_pipeline("src.adbc", source_props.dump(), "snk.csv", R"({"path":"out.csv"})");
}

TEST(ArrowRunner, AdbcSourceOverDuckdbIntoCsv) {
  testing_support::ScratchDir dir;
  const std::string library = (testing_support::real_duckdb().parent_path() / "libduckdb.so").string();
  e2e::write_text(dir.path() / "p.json",
                  adbc_pipeline({{"driver", library},
                                 {"entrypoint", "duckdb_adbc_init"},
                                 {"query", "SELECT i AS id, 'item ' || i AS name FROM range(3) t(i) ORDER BY i"}}));
  auto run = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(e2e::read_text(dir.path() / "out.csv"), "id,name\n0,item 0\n1,item 1\n2,item 2\n");
}

TEST(ArrowRunner, RefusedLoginKeepsThePasswordOutOfTheRun) {
  testing_support::ScratchDir dir;
  const std::string secret = "pw-e2e-5531-secret";
  e2e::write_text(dir.path() / "p.json",
                  adbc_pipeline({{"driver", SORBEL_ADBC_TEST_DRIVER},
                                 {"options", Json::array({Json{{"key", "password"}, {"value", secret}},
                                                          Json{{"key", "fail_init"}, {"value", "1"}}})},
                                 {"query", "rows 1"}}));
  auto run = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("adbc: open database: login refused for password ***"), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find(secret), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "p.json") continue;
    EXPECT_EQ(e2e::read_text(entry.path()).find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace sorbel
