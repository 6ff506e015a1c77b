// What the runner says about itself: every subcommand answers --help and -h with its usage on
// standard output and exit 0 (those not in this build say so), the main usage names every
// subcommand, and --version prints the version.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Every subcommand the entry knows, in its table's order.
const std::vector<std::string> kEverySubcommand = {
    "build",    "follow",   "deliveries", "sequence",     "backfill",  "baseline", "xsd",      "cache",
    "python",   "checkpoint", "listen",   "test",         "mcp",       "quickstart", "components", "source",
    "release",  "sql",      "runs",       "migrate",      "affected",  "contracts", "freshness", "capabilities",
    "retention", "retry",   "validate",   "serve",        "web",       "review",   "catalog",  "audit",
    "import",   "work",     "console",    "branch",       "drift"};

// The subcommands this build does not have: their help says so instead of describing them.
const std::vector<std::string> kNotBuilt = {};

// One command line that must answer with help. The test reads the subcommand from `args.front()`,
// so `args` must not be empty and must begin with it.
struct HelpCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  std::string name;
  std::vector<std::string> args;
};

// Builds two cases for each subcommand, such as "runs_long" and "runs_short", then adds the
// hand-written ones. A subcommand added to the table is covered without a change here.
std::vector<HelpCase> help_cases() {
  std::vector<HelpCase> cases;
  for (const std::string& sub : kEverySubcommand) {
    cases.push_back({sub + "_long", {sub, "--help"}});
    cases.push_back({sub + "_short", {sub, "-h"}});
  }
  // After a verb or a flag too: the usage, never "unknown flag".
  cases.push_back({"work_status_help", {"work", "status", "--help"}});
  // The test's folder holds no p.json, so exit 0 with an empty standard error means help was
  // answered without needing the file.
  cases.push_back({"backfill_create_help", {"backfill", "create", "p.json", "--help"}});
  cases.push_back({"deliveries_retry_help", {"deliveries", "retry", "--json", "-h"}});
  cases.push_back({"validate_after_a_path", {"validate", "p.json", "--help"}});
  cases.push_back({"runs_diff_help", {"runs", "diff", "a", "-h"}});
  cases.push_back({"sql_check_help", {"sql", "check", "p.json", "-h"}});
  cases.push_back({"backfill_status_help", {"backfill", "status", "-h"}});
  cases.push_back({"deliveries_status_help", {"deliveries", "status", "--help"}});
  cases.push_back({"catalog_build_help", {"catalog", "build", "--help"}});
  cases.push_back({"catalog_assets_help", {"catalog", "assets", "--help"}});
  cases.push_back({"console_add_user_help", {"console", "add-user", "--help"}});
  cases.push_back({"backfill_set_help", {"backfill", "set", "--help"}});
  return cases;
}

class CommandHelp : public testing::TestWithParam<HelpCase> {};

TEST_P(CommandHelp, PrintsTheUsageAndExitsZero) {
  TempDir dir;
  auto r = run_runner(GetParam().args, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Help that was asked for belongs on standard output alone; even a warning on standard error
  // fails the case.
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  const std::string& sub = GetParam().args.front();
  const bool built = std::find(kNotBuilt.begin(), kNotBuilt.end(), sub) == kNotBuilt.end();
  // Compares two booleans, so it checks both ways: the phrase must appear for a subcommand listed
  // in `kNotBuilt` and must be absent for any other. While that list is empty, no help text may
  // contain it.
  EXPECT_EQ(r.out.find("not available in this build yet") != std::string::npos, !built) << r.out;
  // Help does no work: nothing is written into the folder.
  EXPECT_TRUE(fs::is_empty(dir.path())) << sub;
}

INSTANTIATE_TEST_SUITE_P(Subcommands, CommandHelp, testing::ValuesIn(help_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CommandHelp, BackfillHelpNamesEveryVerb) {
  TempDir dir;
  auto r = run_runner({"backfill", "--help"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // The two spaces before and the one after make this match an indented entry of the verb list. A
  // plain search for "set" would also be satisfied by a word such as "reset".
  for (const char* verb : {"create", "status", "retry", "cancel", "list", "set", "clear"})
    EXPECT_NE(r.out.find(std::string("  ") + verb + " "), std::string::npos) << verb << " in\n" << r.out;
  auto set = run_runner({"backfill", "set", "--help"}, dir.path());
  EXPECT_EQ(set.out.find("defaults to VARCHAR"), std::string::npos) << set.out;
}

TEST(CommandHelp, AWordThatIsNoCommandNorFileListsTheCommands) {
  TempDir dir;
  auto r = run_runner({"bogus"}, dir.path());
  // A command line that cannot be understood exits with 2, unlike the 1 the other tests expect
  // from a run that started and was stopped or failed.
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("sorbel-runner: bogus is neither a command nor a pipeline file\n")) << r.err;
  // Only the first line of the error is fixed word for word; after it, the names may stand in any
  // order or layout.
  for (const std::string& sub : kEverySubcommand) EXPECT_NE(r.err.find(sub), std::string::npos) << sub;
}

TEST(CommandHelp, TheMainUsageNamesEverySubcommandAndMarksThoseNotBuilt) {
  TempDir dir;
  auto r = run_runner({"--help"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // Keeps just the part before the TEST section, so a subcommand mentioned only there does not
  // count as named. Without such a section `find` gives npos and the whole text is kept, and the
  // last check of this test then fails.
  const std::string usage = r.out.substr(0, r.out.find("\nTEST"));
  for (const std::string& sub : kEverySubcommand) {
    // A name counts when it follows "sorbel-runner " and ends at a space, a line end or a bar, or
    // when it stands in a group of alternatives. In "sorbel-runner a|b|c", a matches the last
    // form, b the third and c the fourth. The delimiters keep a short name from matching inside a
    // longer word.
    const bool named = usage.find("sorbel-runner " + sub + " ") != std::string::npos ||
                       usage.find("sorbel-runner " + sub + "\n") != std::string::npos ||
                       usage.find("|" + sub + "|") != std::string::npos ||
                       usage.find("|" + sub + "\n") != std::string::npos ||
                       usage.find("sorbel-runner " + sub + "|") != std::string::npos;
    EXPECT_TRUE(named) << sub << " is missing from\n" << usage;
  }
  // The whole line is compared up to its newline, so a flag added to or removed from `test` has to
  // be changed here as well.
  EXPECT_NE(usage.find("sorbel-runner test [<file.test.json> ...] [--workspace <dir>] [--json|--format json|junit|sarif|--update-golden]\n"),
            std::string::npos);
  EXPECT_NE(usage.find("sorbel-runner mcp                      (stdio MCP server for AI agents)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nTEST:\n"), std::string::npos);
}

TEST(CommandHelp, VersionPrintsTheVersion) {
  TempDir dir;
  auto r = run_runner({"--version"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  // This is the entire output, so the version string here must change together with the runner's.
  EXPECT_EQ(r.out, "sorbel-runner 0.0.1\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace sorbel::e2e
