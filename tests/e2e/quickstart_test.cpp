// The quickstart command, run for real in an empty folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

const char* kRefusal =
    "sorbel quickstart: orders.csv already exists. Re-run with --force to overwrite.\n";

TEST(Quickstart, WritesRunsAndThenRefusesASecondTime) {
  TempDir dir;
  auto first = run_runner({"quickstart"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;

  // The sample file is fixed to the byte.
  std::string orders = read_text(dir.path() / "orders.csv");
  EXPECT_EQ(orders.size(), 151u);
  EXPECT_TRUE(orders.starts_with("id,region,customer,amount\n1,EU,Acme,10\n"));

  // The pipeline document: pretty JSON, no newline after the closing brace, keys in order.
  std::string doc_text = read_text(dir.path() / "pipelines" / "quickstart.json");
  ASSERT_FALSE(doc_text.empty());
  EXPECT_EQ(doc_text.back(), '}');
  auto doc = nlohmann::ordered_json::parse(doc_text);
  EXPECT_EQ(doc.begin().key(), "name");
  EXPECT_EQ(doc["nodes"][2]["data"]["componentId"], "xf.pyexpr");
  EXPECT_EQ(doc["nodes"][1]["data"]["properties"]["predicate"]["expr"], "amount >= 20");

  // Only the orders with amount >= 20 reach out.csv.
  auto out_lines = lines_of(read_text(dir.path() / "out.csv"));
  ASSERT_GE(out_lines.size(), 1u);
  std::vector<std::string> ids;
  for (std::size_t i = 1; i < out_lines.size(); ++i)
    ids.push_back(out_lines[i].substr(0, out_lines[i].find(',')));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "6", "7"}));

  // The run's own start line is not relayed; the preview and the closing block are printed.
  EXPECT_EQ(first.out.find("(workspace"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\nSorbel quickstart\n\n  created  orders.csv  (8 rows of sample data)\n"
                           "  created  pipelines/quickstart.json\n\nRunning pipelines/quickstart.json ...\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("\nout.csv:\n\n  " + out_lines[0] + "\n"), std::string::npos) << first.out;
  // The closing block names this program and what exists: no other program, no unreachable site.
  EXPECT_NE(first.out.find("\nNext:\n  sorbel-runner validate            compile-check every pipeline "
                           "(no engine needed)\n  sorbel-runner --pipeline pipelines/quickstart.json --workspace .\n"),
            std::string::npos)
      << first.out;
  // The command it suggests keeps its run in the quickstart folder, beside the quickstart's own.
  auto next = run_runner({"--pipeline", "pipelines/quickstart.json", "--workspace", "."}, dir.path());
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_FALSE(fs::exists(dir.path() / "pipelines" / "runs")) << "a second workspace under pipelines/";
  EXPECT_TRUE(first.out.ends_with("\nDocs: README.md and the docs/ folder of the Sorbel source tree\n\n"))
      << first.out;
  for (const char* untrue : {"studio", "https://", "  sorbel ", "sorbel-mcp"})
    EXPECT_EQ(first.out.find(untrue), std::string::npos) << untrue;

  auto second = run_runner({"quickstart"}, dir.path());
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.err, kRefusal);
  EXPECT_EQ(second.out, "");  // no banner before a refusal

  auto forced = run_runner({"quickstart", "-f"}, dir.path());
  EXPECT_EQ(forced.code, 0) << forced.out << forced.err;
}

TEST(Quickstart, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> existing;  // files present before the command
    std::string err;
  };
  const Case cases[] = {
      {"unknown_flag", {"quickstart", "--json"}, {}, "sorbel quickstart: unknown flag --json\n"},
      {"positional", {"quickstart", "-f", "extra"}, {}, "sorbel quickstart: unknown flag extra\n"},
      {"orders_first", {"quickstart"}, {"orders.csv", "pipelines/quickstart.json"}, kRefusal},
      {"pipeline_only",
       {"quickstart"},
       {"pipelines/quickstart.json"},
       "sorbel quickstart: pipelines/quickstart.json already exists. Re-run with --force to "
       "overwrite.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.existing) write_text(dir.path() / f, "keep");
    auto r = run_runner(c.args, dir.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    for (const auto& f : c.existing) EXPECT_EQ(read_text(dir.path() / f), "keep");
    if (c.existing.empty()) {
      EXPECT_FALSE(fs::exists(dir.path() / "orders.csv"));
    }
  }
}

TEST(Quickstart, AFileNamedPipelinesStopsAfterTheSampleData) {
  TempDir dir;
  write_text(dir.path() / "pipelines", "not a folder");
  auto r = run_runner({"quickstart"}, dir.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("sorbel quickstart: writing pipelines/quickstart.json: ")) << r.err;
  EXPECT_EQ(read_text(dir.path() / "orders.csv").size(), 151u);
}

}  // namespace
}  // namespace sorbel::e2e
