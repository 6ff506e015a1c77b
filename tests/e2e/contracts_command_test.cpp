// `contracts check` as a merge gate runs it: the real runner in a throwaway git repository,
// a writer whose declared schema changes against main and a reader whose SQL names columns.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/git_repo.h"

namespace sorbel::e2e {
namespace {

using testing_support::GitRepo;

// load writes /lake/staged.parquet with the declared columns; report_daily reads it and
// filters on customer_id; archive reads what report_daily writes.
std::string ctr_writer(const std::string& columns) {
  return R"({"nodes": [
  {"id": "in", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "out", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet",
            "properties": {"path": "/lake/staged.parquet"}, "schema": [)" +
         columns + "]}}]}";
}

const std::string kCtrCustomer = R"({"name": "customer_id", "type": "int64", "nullable": false})";
const std::string kCtrAmount = R"({"name": "amount", "type": "float64", "nullable": false})";

void ctr_seed(const GitRepo& repo) {
  repo.write("pipelines/load.json", ctr_writer(kCtrCustomer + ", " + kCtrAmount));
  repo.write("pipelines/report_daily.json", R"({"nodes": [
  {"id": "in", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.parquet", "properties": {"path": "/lake/staged.parquet"}}},
  {"id": "keep", "position": {"x": 1, "y": 0},
   "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "t.customer_id > 0 AND customer_id_2 IS NULL"}}},
  {"id": "out", "position": {"x": 2, "y": 0},
   "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "/lake/report.parquet"}}}]})");
  repo.write("pipelines/archive.json", R"({"nodes": [
  {"id": "in", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.parquet", "properties": {"path": "/lake/report.parquet"}}}]})");
  repo.commit("seed");
}

ProcResult ctr_check(const GitRepo& repo, std::vector<std::string> extra) {
  std::vector<std::string> args{"contracts", "check"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_runner(args, repo.path());
}

TEST(ContractsCommand, UnchangedAndCompatibleChangesPass) {
  GitRepo repo;
  ctr_seed(repo);
  auto r = ctr_check(repo, {"--base", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no breaking changes against main\n");

  // An added column and a widened type are never reported.
  repo.write("pipelines/load.json",
             ctr_writer(kCtrCustomer + R"(, {"name": "amount", "type": "string", "nullable": false},
                        {"name": "note", "type": "string"})"));
  r = ctr_check(repo, {"--base", "main", "--strict"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no breaking changes against main\n");

  r = ctr_check(repo, {"--base", "main", "--format", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["findings"].dump(), "[]");
  EXPECT_EQ(doc["changes"].dump(), "[]");
  EXPECT_EQ(doc["base"], "main");
}

TEST(ContractsCommand, RemovingAColumnAReaderMentionsIsBreaking) {
  GitRepo repo;
  ctr_seed(repo);
  repo.write("pipelines/load.json", ctr_writer(kCtrAmount));
  auto r = ctr_check(repo, {"--base", "main"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "breaking               /lake/staged.parquet removes customer_id, read by "
            "report_daily; revalidate archive (downstream, no column lineage to prove it either "
            "way)\n"
            "\n1 breaking, 0 possibly breaking, against main\n");
  EXPECT_EQ(r.err, "");

  r = ctr_check(repo, {"--format", "json", "--base", "main"});
  EXPECT_EQ(r.code, 1) << r.err;
  const auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["command"], "contracts");
  EXPECT_EQ(doc["breaking"], 1);
  EXPECT_EQ(doc["potentiallyBreaking"], 0);
  EXPECT_EQ(doc["changes"].dump(),
            R"([{"asset":"/lake/staged.parquet","change":"removed","column":"customer_id",)"
            R"("severity":"breaking","affected":["report_daily"],"revalidate":["archive"]}])");
  ASSERT_EQ(doc["findings"].size(), 1u);
  EXPECT_EQ(doc["findings"][0]["rule"], "contract-breaking");

  r = ctr_check(repo, {"--base", "main", "--format", "sarif"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("contract-breaking"), std::string::npos) << r.out;
  r = ctr_check(repo, {"--base", "main", "--format", "junit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("<testsuite"), std::string::npos) << r.out;
}

TEST(ContractsCommand, PossiblyBreakingPassesUnlessStrict) {
  GitRepo repo;
  ctr_seed(repo);
  // amount is named by no reader; customer_id narrows and may now be null, and is read.
  repo.write("pipelines/load.json",
             ctr_writer(R"({"name": "customer_id", "type": "int32", "nullable": true})"));
  auto r = ctr_check(repo, {"--base", "main"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "breaking               /lake/staged.parquet changes customer_id from int64 to int32, "
            "read by report_daily; revalidate archive (downstream, no column lineage to prove it "
            "either way)\n"
            "possibly breaking      /lake/staged.parquet lets customer_id be null, read by "
            "report_daily; revalidate archive (downstream, no column lineage to prove it either "
            "way)\n"
            "possibly breaking      /lake/staged.parquet removes amount, and nothing in this "
            "workspace reads it; revalidate archive (downstream, no column lineage to prove it "
            "either way)\n"
            "\n1 breaking, 2 possibly breaking, against main\n");

  repo.write("pipelines/load.json", ctr_writer(kCtrCustomer));
  r = ctr_check(repo, {"--base", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "possibly breaking      /lake/staged.parquet removes amount, and nothing in this "
            "workspace reads it; revalidate archive (downstream, no column lineage to prove it "
            "either way)\n"
            "\n0 breaking, 1 possibly breaking, against main\n");
  r = ctr_check(repo, {"--base", "main", "--strict"});
  EXPECT_EQ(r.code, 1) << r.err;
}

struct CtrRefusal {
  std::string_view name;
  std::vector<std::string> args;
  std::string err;
};
class ContractsRefusals : public testing::TestWithParam<CtrRefusal> {};

TEST_P(ContractsRefusals, ExitTwoWithTheMessage) {
  GitRepo repo;
  ctr_seed(repo);
  auto r = run_runner(GetParam().args, repo.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(repo.path() / "written"));
}

const std::string kCtrUsage =
    "usage: sorbel-runner contracts check --base <rev> [--workspace DIR] \\\n"
    "             [--format json|junit|sarif] [--strict]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ContractsRefusals,
    testing::Values(
        CtrRefusal{"no_verb", {"contracts"}, kCtrUsage},
        CtrRefusal{"other_verb", {"contracts", "list"}, kCtrUsage},
        CtrRefusal{"no_base", {"contracts", "check"},
                   "sorbel-runner contracts check: --base <rev> is required (e.g. --base main)\n"},
        CtrRefusal{"blank_base", {"contracts", "check", "--base", "  "},
                   "sorbel-runner contracts check: --base <rev> is required (e.g. --base main)\n"},
        CtrRefusal{"json_flag", {"contracts", "check", "--base", "main", "--json"},
                   "sorbel-runner contracts: unknown argument --json\n"},
        CtrRefusal{"format_xml", {"contracts", "check", "--format", "xml"},
                   "sorbel-runner contracts: --format needs json, junit or sarif\n"},
        CtrRefusal{"unknown_revision", {"contracts", "check", "--base", "nope"},
                   "sorbel-runner contracts check: cannot read nope: git ls-tree: fatal: Not a "
                   "valid object name nope\n"},
        CtrRefusal{"option_like_base", {"contracts", "check", "--base", "--output=written"},
                   "sorbel-runner contracts check: cannot read --output=written: the revision "
                   "\"--output=written\" begins with \"-\", which git would read as an option; "
                   "name a branch, tag or commit\n"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel::e2e
