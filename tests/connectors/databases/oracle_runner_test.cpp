// src.oracle and snk.oracle through the real sorbel-runner. This machine has no Oracle client
// library (libclntsh.so), so what a run can show here is how the stages fail without it: with
// the "oracle connect:" error naming the library, the run failed, and the password in no output
// or file the run leaves. Every other road of the stages runs against the fake client in
// oracle_source_test.cpp and oracle_sink_test.cpp.

#include <gtest/gtest.h>

#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

Json ora_node(const char* id, const char* type, const char* component, Json props) {
  return Json{{"id", id},
              {"type", type},
              {"position", {{"x", 0}, {"y", 0}}},
              {"data", {{"label", id}, {"componentId", component}, {"properties", std::move(props)}}}};
}

void ora_expect_clear_failure(const fs::path& dir, const std::string& secret) {
  auto run = e2e::run_runner({"--pipeline", "p.json"}, dir);
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  const std::string shown = run.out + run.err;
  EXPECT_NE(shown.find("oracle connect: Oracle client support could not be loaded: libclntsh.so"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "p.json") continue;
    EXPECT_EQ(e2e::read_text(entry.path()).find(secret), std::string::npos) << entry.path();
  }
}

TEST(OracleRunner, TheSourceWithoutAnOracleClientFailsNamingTheLibrary) {
  testing_support::ScratchDir dir;
  const std::string secret = "tiger-e2e-4471";
  Json doc{{"nodes", Json::array({ora_node("orders", "source", "src.oracle",
                                           {{"connect", "db.example:1521/ORCL"},
                                            {"user", "scott"},
                                            {"password", secret},
                                            {"tableName", "ORDERS"}}),
                                  ora_node("out", "sink", "snk.csv", {{"path", "out.csv"}})})},
           {"edges", Json::array({Json{{"id", "e1"}, {"source", "orders"}, {"target", "out"}}})}};
  e2e::write_text(dir.path() / "p.json", doc.dump());
  ora_expect_clear_failure(dir.path(), secret);
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

TEST(OracleRunner, TheSinkWithoutAnOracleClientFailsNamingTheLibrary) {
  testing_support::ScratchDir dir;
  const std::string secret = "tiger-e2e-9902";
  e2e::write_text(dir.path() / "in.csv", "id,name\n1,a\n");
  Json doc{{"nodes", Json::array({ora_node("rows", "source", "src.csv", {{"path", "in.csv"}}),
                                  ora_node("ora", "sink", "snk.oracle",
                                           {{"connect", "db.example:1521/ORCL"},
                                            {"user", "scott"},
                                            {"password", secret},
                                            {"tableName", "T"}})})},
           {"edges", Json::array({Json{{"id", "e1"}, {"source", "rows"}, {"target", "ora"}}})}};
  e2e::write_text(dir.path() / "p.json", doc.dump());
  ora_expect_clear_failure(dir.path(), secret);
}

}  // namespace
}  // namespace sorbel
