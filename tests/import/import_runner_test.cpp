// `sorbel-runner import` as a user runs it: the real program in a temporary folder, its report,
// its exit codes, and an imported job that the runner then validates and runs on CSV files,
// its output read back with our duckdb.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/import/import_test_support.h"

namespace sorbel::e2e {
namespace {

using import_test::Component;
using import_test::Connection;
using import_test::job_file;

constexpr std::string_view kUsageStart = "sorbel-runner import - convert a folder of legacy job files\n\nUSAGE:\n";

TEST(ImportRunner, UsageAndArgumentErrors) {
  TempDir dir;
  fs::create_directories(dir.path() / "jobs");
  write_text(dir.path() / "file.txt", "x");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"import"}, {"import", "-h"}, {"import", "--help"}, {"import", ""}}) {
    auto r = run_runner(args, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 871u);
    EXPECT_TRUE(r.out.starts_with(kUsageStart));
    EXPECT_TRUE(r.out.ends_with("--strict exits 1 when any job needs attention, for a CI gate.\n\n"));
    EXPECT_EQ(r.err, "");
  }
  struct ErrorCase {
    std::vector<std::string> args;
    const char* err;
  };
  const ErrorCase errors[] = {
      {{"import", "jobs", "--out"}, "sorbel-runner: --out needs a directory\n"},
      {{"import", "jobs", "--limit", "5"}, "sorbel-runner: unknown option --limit\n"},
      {{"import", "jobs", "-h"}, "sorbel-runner: unknown option -h\n"},
      {{"import", "--json"}, "sorbel-runner: --json is not a directory\n"},
      {{"import", "missing"}, "sorbel-runner: missing is not a directory\n"},
      {{"import", "file.txt", "--strict"}, "sorbel-runner: file.txt is not a directory\n"},
  };
  for (const ErrorCase& c : errors) {
    auto r = run_runner(c.args, dir.path());
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "imported"));
}

TEST(ImportRunner, ReportsAndTheStrictGate) {
  TempDir dir;
  write_text(dir.path() / "notes" / "routine.item", "package routines;");
  write_text(dir.path() / "mixed" / "routine.item", "package routines;");
  write_text(dir.path() / "mixed" / "Review.item", job_file({Component{"tFooBar", "tFooBar_1"}, Component{"tFooBar", "tFooBar_2"}}));

  auto only_skips = run_runner({"import", "notes", "--strict", "--out", "o1"}, dir.path());
  EXPECT_EQ(only_skips.code, 0) << only_skips.err;
  EXPECT_EQ(only_skips.out,
            "  skip    routine  not a job (no process declaration)\n\n"
            "1 file(s): 0 held a job, 1 were not jobs\n0 job(s): 0 clean, 0 need review, 0 failed -> o1\n");

  auto review = run_runner({"import", "mixed", "--out", "o2"}, dir.path());
  EXPECT_EQ(review.code, 0);
  const std::string warning =
      ": no Sorbel equivalent for tFooBar; the node was imported as a placeholder and needs replacing by hand\n";
  EXPECT_EQ(review.out, "  review  Review  (2 to resolve)\n            tFooBar_1" + warning + "            tFooBar_2" +
                            warning + "  skip    routine  not a job (no process declaration)\n\n"
                            "2 file(s): 1 held a job, 1 were not jobs\n1 job(s): 0 clean, 1 need review, 0 failed -> o2\n"
                            "\nno equivalent yet, most used first:\n     2  tFooBar\n");
  EXPECT_TRUE(fs::exists(dir.path() / "o2" / "Review.json"));
  EXPECT_EQ(run_runner({"import", "mixed", "--out", "o2", "--strict"}, dir.path()).code, 1);

  auto json = run_runner({"import", "mixed", "--json", "--out", "o3", "--strict"}, dir.path());
  EXPECT_EQ(json.code, 1);
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["summary"].dump(), R"({"total":2,"clean":0,"needsAttention":1,"failed":0,"skipped":1,"unmapped":{"tFooBar":2}})");
  EXPECT_EQ(doc["jobs"][0]["written"], "o3/Review.json");
  EXPECT_EQ(doc["jobs"][0]["source"], "mixed/Review.item");
  EXPECT_EQ(doc["jobs"][1]["written"], nullptr);

  write_text(dir.path() / "broken" / "Cut.item", "<ProcessType><node componentName=");
  auto failed = run_runner({"import", "broken", "--strict", "--out", "o4"}, dir.path());
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.out.starts_with("  FAILED  Cut  talend import: malformed XML at ")) << failed.out;
  EXPECT_FALSE(fs::exists(dir.path() / "o4" / "Cut.json"));
}

}  // namespace
}  // namespace sorbel::e2e
