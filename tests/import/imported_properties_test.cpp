// Imported nodes hold only what their components take: every node of a job imported from a
// small job file passes the property checks `validate` and a run make (keys the component
// reads, values its fields take, required fields), so a job that imports clean does not fail
// before its first stage.

#include <gtest/gtest.h>

#include "engine/exec/properties/lint.h"
#include "engine/import/job/reader.h"
#include "tests/import/import_check_support.h"
#include "tests/import/import_test_support.h"

namespace sorbel {
namespace {

using import_test::Component;
using import_test::Connection;
using import_test::job_file;

struct ImportedCase {
  const char* name;
  std::vector<Component> components;
  std::vector<Connection> connections = {};
};

class ImportedProperties : public testing::TestWithParam<ImportedCase> {};

TEST_P(ImportedProperties, PassTheChecksARunMakes) {
  const ImportedCase& c = GetParam();
  auto job = import_talend_job(job_file(c.components, c.connections), "Job");
  ASSERT_TRUE(job) << job.error().display();
  for (const Finding& f : lint_pipeline_properties(job->nodes))
    ADD_FAILURE() << f.code << " " << f.node << " (" << f.component << "): " << f.message;
  EXPECT_EQ(import_test::clean_job_refusals(*job), "");
}

const std::vector<std::pair<std::string, std::string>> kConnection = {
    {"HOST", "\"db\""}, {"PORT", "\"5432\""}, {"DBNAME", "\"shop\""}, {"USER", "\"etl\""}, {"PASS", "context.pass"}};

std::vector<std::pair<std::string, std::string>> with_query(std::vector<std::pair<std::string, std::string>> params) {
  params.emplace_back("QUERY", "\"SELECT id FROM orders\"");
  return params;
}

INSTANTIATE_TEST_SUITE_P(
    DatabaseQueries, ImportedProperties,
    testing::Values(
        ImportedCase{"mysql", {Component{"tMysqlInput", "in_1", with_query(kConnection)}}},
        ImportedCase{"postgres", {Component{"tPostgresqlInput", "in_1", with_query(kConnection)}}},
        ImportedCase{"generic_postgres",
                     {Component{"tDBInput", "in_1", [] {
                                  auto p = with_query(kConnection);
                                  p.emplace_back("TYPE", "\"POSTGRESQL\"");
                                  return p;
                                }()}}},
        ImportedCase{"sqlserver", {Component{"tMSSqlInput", "in_1", with_query(kConnection)}}},
        ImportedCase{"oracle",
                     {Component{"tOracleInput", "in_1",
                                with_query({{"HOST", "\"db\""}, {"SERVICE_NAME", "\"orcl\""}, {"USER", "\"etl\""}})}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
