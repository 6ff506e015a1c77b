// The import of a folder: which files are walked, how jobs are named and where their documents
// go, how a bad file fails alone, and the report that ends the command.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/import/command.h"
#include "engine/import/output/report.h"
#include "tests/exec/exec_test_support.h"
#include "tests/import/import_check_support.h"
#include "tests/import/import_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using import_test::Component;
using import_test::job_file;

void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A job of one component, which every build maps to a placeholder.
std::string one_component_job(const std::string& unique = "tFoo_1") { return job_file({Component{"tFoo", unique}}); }

std::vector<JobReport> import_ok(const fs::path& dir, const fs::path& out, const ImportSettings& settings = {}) {
  auto run = run_import_command(dir, out, settings);
  EXPECT_TRUE(run) << run.error().display();
  if (!run) return {};
  EXPECT_EQ(import_test::clean_report_refusals(run->reports), "");
  return run->reports;
}

TEST(ImportCommand, VersionsOfAJobShareItsNameWhileNoDocumentIsWrittenTwice) {
  testing_support::ScratchDir dir;
  const fs::path in = dir / "jobs";
  for (const char* file : {"Orders_0.1.item", "Orders_0.2.item", "Job.item", "Job_0.1.item", "a/Orders.item",
                           "b/Orders.item", "Orders_v1.item", "Orders_1.item", "Orders_1.2.3.item"})
    put_file(in / file, one_component_job());
  const auto reports = import_ok(in, dir / "out");
  struct Named {
    std::string source, name, written;
  };
  const std::vector<Named> expected = {
      {"Job.item", "Job", "Job.json"},
      {"Job_0.1.item", "Job_0.1", "Job_0.1.json"},
      {"Orders_0.1.item", "Orders", "Orders.json"},
      {"Orders_0.2.item", "Orders_0.2", "Orders_0.2.json"},
      {"Orders_1.2.3.item", "Orders_1.2.3", "Orders_1.2.3.json"},
      {"Orders_1.item", "Orders_1", "Orders_1.json"},
      {"Orders_v1.item", "Orders_v1", "Orders_v1.json"},
      {"a/Orders.item", "Orders", "a/Orders.json"},
      {"b/Orders.item", "Orders", "b/Orders.json"},
  };
  ASSERT_EQ(reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reports[i].source, in / expected[i].source);
    EXPECT_EQ(reports[i].name, expected[i].name) << expected[i].source;
    EXPECT_EQ(reports[i].written, dir / "out" / expected[i].written) << expected[i].source;
    const Json doc = Json::parse(file_text(dir / "out" / expected[i].written));
    EXPECT_EQ(doc["name"], expected[i].name);
    EXPECT_EQ(doc.size(), 3u);  // name, nodes, edges
  }
}

TEST(ImportCommand, WalksOnlyJobFilesAndFollowsNoFolderLink) {
  testing_support::ScratchDir dir;
  const fs::path in = dir / "jobs";
  put_file(in / "upper.ITEM", one_component_job());
  put_file(in / "job.xml", one_component_job());
  put_file(in / "routine.item", "package routines; public class Util {}");
  put_file(in / "context.item", "<ProcessType xmlns=\"x\"></ProcessType>");
  put_file(dir / "elsewhere" / "outside.item", one_component_job());
  fs::create_directory_symlink(dir / "elsewhere", in / "linked");
  const auto reports = import_ok(in, dir / "out");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "context");
  EXPECT_EQ(reports[0].skipped, "holds no job (routine, context or metadata)");
  EXPECT_EQ(reports[1].skipped, "not a job (no process declaration)");
  EXPECT_FALSE(reports[1].written);
  EXPECT_EQ(count_skipped(reports), 2u);
  EXPECT_FALSE(fs::exists(dir / "out"));

  auto missing = run_import_command(dir / "nowhere", dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("read " + (dir / "nowhere").string() + ": "))
      << missing.error().display();
}

TEST(ImportCommand, ABadFileFailsAloneAndNothingIsWrittenForIt) {
  testing_support::ScratchDir dir;
  const fs::path in = dir / "jobs";
  const std::string good = one_component_job();
  put_file(in / "a_good.item", good);
  put_file(in / "b_cut.item", good.substr(0, good.size() / 2));
  put_file(in / "c_big.item", job_file({Component{"tFoo", "tFoo_1", {{"PAD", std::string(600, 'x')}}}}));
  put_file(in / "d_latin1.item", "<ProcessType><node componentName=\"t\xe9\"/></ProcessType>");
  put_file(in / "e_good.item", good);
  const auto reports = import_ok(in, dir / "out", {.max_job_bytes = 500});
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_TRUE(reports[0].written);
  EXPECT_TRUE(reports[1].error->starts_with("talend import: malformed XML at ")) << *reports[1].error;
  EXPECT_EQ(reports[2].error, "read: file is larger than 500 bytes");
  EXPECT_TRUE(reports[3].error->starts_with("read: ")) << *reports[3].error;
  EXPECT_TRUE(reports[4].written);
  EXPECT_EQ(count_failed(reports), 3u);
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(dir / "out")) written.push_back(e.path().filename().string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"a_good.json", "e_good.json"}));
  EXPECT_EQ(Json::parse(file_text(dir / "out" / "a_good.json"))["nodes"].size(), 1u);
}

TEST(ImportCommand, AFolderLinkInsideTheOutputSendsNothingOutsideIt) {
  testing_support::ScratchDir dir;
  put_file(dir / "jobs" / "victim" / "F.item", one_component_job());
  put_file(dir / "jobs" / "G.item", one_component_job());
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "victim");
  const auto reports = import_ok(dir / "jobs", dir / "out");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "G");
  EXPECT_TRUE(reports[0].written);
  EXPECT_EQ(reports[1].name, "F");
  EXPECT_FALSE(reports[1].written);
  EXPECT_EQ(reports[1].error,
            "create " + (dir / "out" / "victim").string() + ": a symbolic link stands there; it is not followed");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(ImportCommand, AJobletThatUsesItselfIsReportedWithItsFinding) {
  testing_support::ScratchDir dir;
  // A joblet whose own flow calls it again, and nothing else in the folder.
  put_file(dir / "jobs" / "Loopy.item",
           job_file({Component{"INPUT", "INPUT_1"}, Component{"tLogRow", "tLogRow_1"}, Component{"Loopy", "Loopy_1"}},
                    {{"INPUT_1", "tLogRow_1", "FLOW"}, {"tLogRow_1", "Loopy_1", "FLOW"}}, {}, "JobletProcess"));
  const auto reports = import_ok(dir / "jobs", dir / "out");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "Loopy");
  EXPECT_TRUE(reports[0].written);
  EXPECT_EQ(count_needs_attention(reports), 1u);
  const auto& w = reports[0].warnings;
  EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](const std::string& t) {
    return t.starts_with("Loopy_1: the joblet Loopy.json uses itself (Loopy.json -> Loopy.json)");
  })) << testing::PrintToString(w);
  EXPECT_EQ(import_exit_code(reports, true), 1);
}

TEST(ImportCommand, AnOutputThatNothingFeedsIsAFinding) {
  testing_support::ScratchDir dir;
  // The output is reached only by a trigger; the second one by nothing at all.
  put_file(dir / "jobs" / "Dangling.item",
           job_file({Component{"tFileInputDelimited", "in_1", {{"FILENAME", "\"a.csv\""}}},
                     Component{"tFileOutputDelimited", "out_1", {{"FILENAME", "\"b.csv\""}}},
                     Component{"tFileOutputDelimited", "out_2", {{"FILENAME", "\"c.csv\""}}}},
                    {{"in_1", "out_1", "SUBJOB_OK"}}));
  const auto reports = import_ok(dir / "jobs", dir / "out");
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].warnings.size(), 2u) << testing::PrintToString(reports[0].warnings);
  EXPECT_TRUE(reports[0].warnings[0].starts_with("out_1: this output has no input: no row flow of the job reaches it"))
      << reports[0].warnings[0];
  EXPECT_TRUE(reports[0].warnings[1].starts_with("out_2: this output has no input")) << reports[0].warnings[1];
}

TEST(ImportCommand, FindingsBecomeWarningsAndUnmappedCounts) {
  testing_support::ScratchDir dir;
  put_file(dir / "jobs" / "Three.item",
           job_file({Component{"tFoo", "tFoo_1"}, Component{"tFoo", "tFoo_2"}, Component{"tFoo", "tFoo_3"}}));
  const auto reports = import_ok(dir / "jobs", dir / "out");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].unmapped, (std::map<std::string, std::size_t>{{"tFoo", 3}}));
  ASSERT_EQ(reports[0].warnings.size(), 3u);
  EXPECT_TRUE(reports[0].warnings[2].starts_with("tFoo_3: no Sorbel equivalent for tFoo;"));
  EXPECT_EQ(count_needs_attention(reports), 1u);
}

std::vector<JobReport> sample_reports() {
  JobReport ok{.source = "jobs/Clean.item", .name = "Clean", .written = fs::path("out/Clean.json")};
  JobReport review{.source = "jobs/Two.item", .name = "Two", .written = fs::path("out/Two.json"),
                   .warnings = {"first warning", "second warning: `a +\n b +\r\n c\r`"},
                   .unmapped = {{"tFoo", 3}, {"tBar", 1}}};
  JobReport skipped{.source = "jobs/r.item", .name = "r", .skipped = std::string("not a job (no process declaration)")};
  JobReport failed{.source = "jobs/Bad.item", .name = "Bad", .error = std::string("read: boom"),
                   .unmapped = {{"tBig", 12345}, {"tAaa", 1}}};
  return {ok, review, skipped, failed};
}

TEST(ImportReport, TextListsEveryFileThenTheTallyAndTheMissingComponents) {
  // A line break inside a warning (a Java expression written over several lines) goes on
  // indented under it rather than starting a line of its own.
  EXPECT_EQ(import_report_text({sample_reports()}, "imported"),
            "  ok      Clean\n"
            "  review  Two  (2 to resolve)\n"
            "            first warning\n"
            "            second warning: `a +\n"
            "               b +\n"
            "               c\n"
            "              `\n"
            "  skip    r  not a job (no process declaration)\n"
            "  FAILED  Bad  read: boom\n"
            "\n"
            "4 file(s): 3 held a job, 1 were not jobs\n"
            "3 job(s): 1 clean, 1 need review, 1 failed -> imported\n"
            "\n"
            "no equivalent yet, most used first:\n"
            "  12345  tBig\n"
            "     3  tFoo\n"
            "     1  tAaa\n"
            "     1  tBar\n");
  EXPECT_EQ(import_report_text({}, "out/x"),
            "\n0 file(s): 0 held a job, 0 were not jobs\n0 job(s): 0 clean, 0 need review, 0 failed -> out/x\n");
  // Joblets expanded into the jobs that use them have no line, but count among the files.
  EXPECT_EQ(import_report_text({.reports = {sample_reports()[0]}, .expandedJoblets = 2}, "out"),
            "  ok      Clean\n\n3 file(s): 1 held a job, 2 held a joblet expanded into the jobs that use it, 0 were "
            "not jobs\n1 job(s): 1 clean, 0 need review, 0 failed -> out\n");
}

TEST(ImportReport, JsonHoldsEveryMemberInItsOrder) {
  const std::string text = import_report_json({sample_reports(), 1});
  ASSERT_TRUE(text.ends_with("}\n"));
  const Json doc = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["jobs"][3].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "name", "written", "error", "skipped", "warnings", "unmapped"}));
  EXPECT_EQ(doc["jobs"][3]["written"], nullptr);
  EXPECT_EQ(doc["jobs"][2]["written"], nullptr);
  EXPECT_EQ(doc["jobs"][1]["written"], "out/Two.json");
  EXPECT_EQ(doc["jobs"][0]["error"], nullptr);
  EXPECT_EQ(doc["summary"].dump(),
            R"({"total":4,"clean":1,"needsAttention":1,"failed":1,"skipped":1,"expandedJoblets":1,"unmapped":{"tAaa":1,"tBar":1,"tBig":12345,"tFoo":3}})");
  EXPECT_NE(text.find("\n  \"summary\": {\n    \"total\": 4,"), std::string::npos);
}

TEST(ImportReport, OnlyTheStrictGateTurnsFindingsIntoAFailure) {
  const auto all = sample_reports();
  const std::vector<JobReport> review = {all[1]}, failed = {all[3]}, skipped = {all[2]}, clean = {all[0]};
  EXPECT_EQ(import_exit_code(all, false), 0);
  EXPECT_EQ(import_exit_code(review, true), 1);
  EXPECT_EQ(import_exit_code(failed, true), 1);
  EXPECT_EQ(import_exit_code(skipped, true), 0);
  EXPECT_EQ(import_exit_code(clean, true), 0);
  EXPECT_EQ(import_exit_code({}, true), 0);
}

}  // namespace
}  // namespace sorbel
