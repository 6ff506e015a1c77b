/*
 * Checks the screen that reads SQL text for dot-commands and INSTALL statements before DuckDB gets
 * it. A parameterized table pins what the scan finds in each text, and direct calls then pin the
 * refusal wording, its precedence and the policy lookup. The last two tests use the DuckDB program
 * itself: one shows that the harder table entries hide statements it really executes, the other
 * that a refusal comes before any statement takes effect. Where a call takes no policy argument,
 * the test sets the policy first through a PolicyEnv that lives as long as its block.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/context/sql_screen.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "policy_test_support.h"

using namespace sorbel;
using namespace sorbel::policy_testing;

namespace {

// The tests compare the whole text, so a change of wording in the screen has to be repeated here.
constexpr std::string_view kDotRefusal =
    "policy: a DuckDB dot-command (a line beginning with `.`) is not SQL. The CLI runs it directly, so "
    "nothing the policy says about components or settings applies to it. Remove it, or use the "
    "code.shell component if a command is genuinely intended.";
constexpr std::string_view kInstallRefusal =
    "policy: DuckDB INSTALL is disabled in restricted-network mode; pre-install the extension and use LOAD";

// The name becomes the suffix of the generated test, so it must be unique and hold only letters,
// digits and underscores. The sql text is built from a literal and would end early at an embedded
// NUL.
struct ScanCase {
  std::string_view name;
  std::string_view sql;
  // The two findings are independent: the case `both` expects the scan to go on after an INSTALL
  // and report the dot-command as well.
  bool dot;
  bool install;
};

class SqlScreenScanCases : public testing::TestWithParam<ScanCase> {};

TEST_P(SqlScreenScanCases, Finds) {
  SqlScreenScan found = scan_sql_for_policy(GetParam().sql);
  EXPECT_EQ(found.dot_command_seen, GetParam().dot) << GetParam().sql;
  EXPECT_EQ(found.install_seen, GetParam().install) << GetParam().sql;
}

// Position decides most cases: `.b` on a new line inside a statement is no command, while `.shell`
// after a semicolon and a block comment is one. In `E'\''; INSTALL httpfs; --'` the backslash
// escapes the second quote, so the string ends at the third and the INSTALL is live; read as a
// plain string it would end at the second, and the third would open another that swallows the
// INSTALL. Line comments need two readings: one case has an INSTALL only if `\r` ends the comment,
// the other only if the comment runs on to `\n`.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlScreenScanCases,
    testing::Values(
        // Plain SQL passes.
        ScanCase{"select", "SELECT 1", false, false},
        ScanCase{"empty", "", false, false},
        ScanCase{"load", "LOAD httpfs; SELECT 1;", false, false},
        ScanCase{"decimal_and_qualified_names", "SELECT 1.5, .5 AS h, s.t.c FROM main.t;", false, false},
        ScanCase{"dot_inside_quotes",
                 "SELECT '.x', \".y\", $$.z$$, $t$.w$t$ /* .c */ -- .d\n;", false, false},
        ScanCase{"dot_mid_statement_line", "SELECT a\n.b FROM t;", false, false},
        ScanCase{"install_as_column", "SELECT install FROM t;", false, false},
        ScanCase{"install_in_string", "SELECT 'x; install httpfs';", false, false},
        ScanCase{"installed_is_another_word", "INSTALLED httpfs;", false, false},
        // Dot-commands.
        ScanCase{"dot_first", ".shell ls", true, false},
        ScanCase{"dot_after_blanks", " \t\r\n.read x.sql", true, false},
        ScanCase{"dot_after_semicolon", "SELECT 1;\n.shell ls", true, false},
        ScanCase{"dot_after_line_comment", "SELECT 1; -- note\n.shell ls", true, false},
        ScanCase{"dot_after_block_comment", "SELECT 1; /* c */ .shell ls", true, false},
        ScanCase{"dot_after_dot", "..shell", true, false},
        // INSTALL statements.
        ScanCase{"install_first", "INSTALL httpfs", false, true},
        ScanCase{"install_any_case", "SELECT 1; iNsTaLl httpfs;", false, true},
        ScanCase{"force_install", "force  INSTALL httpfs;", false, true},
        ScanCase{"install_after_comments", "/* a */ -- b\nINSTALL x FROM community;", false, true},
        ScanCase{"both", "INSTALL x;\n.shell ls", true, true},
        // Unterminated sections hide the rest.
        ScanCase{"unterminated_string", "SELECT 'abc; INSTALL x;\n.shell", false, false},
        ScanCase{"unterminated_identifier", "SELECT \"abc; INSTALL x;", false, false},
        ScanCase{"unterminated_dollar", "SELECT $q$ abc; INSTALL x;", false, false},
        ScanCase{"unterminated_block_comment", "SELECT 1; /* INSTALL x;", false, false},
        // Dollar quoting.
        ScanCase{"positional_parameter", "SELECT $1; INSTALL x;", false, true},
        ScanCase{"tagged_dollar_hides", "SELECT $tag$ a; INSTALL x; $tag$;", false, false},
        ScanCase{"other_tag_does_not_close", "SELECT $a$ x $b$; INSTALL y; $a$;", false, false},
        ScanCase{"doubled_quotes_stay_inside", "SELECT 'it''s; INSTALL x', \"a\"\"; .b\";", false, false},
        // Readings of the DuckDB program that a flat reading would miss.
        ScanCase{"escape_string_backslash_quote", "SELECT E'\\''; INSTALL httpfs; --'", false, true},
        ScanCase{"escape_string_lower_case", "SELECT e'\\'';\n.shell ls --'", true, false},
        ScanCase{"identifier_ending_in_e_is_no_escape_string", "SELECT xe'\\'; INSTALL x;", false, true},
        ScanCase{"nested_block_comment", "/* /* */ x */ INSTALL httpfs;", false, true},
        ScanCase{"dollars_inside_a_name", "SELECT 1 AS a$$; INSTALL httpfs; SELECT 2 AS b$$;", false, true},
        ScanCase{"line_comment_ends_at_carriage_return", "SELECT 1 --x\r; INSTALL httpfs; --\n", false, true},
        ScanCase{"line_comment_to_line_feed_for_the_splitter", "SELECT 1; --x\rfoo\n INSTALL httpfs;", false, true},
        ScanCase{"vertical_tab_is_blank", "SELECT 1;\vINSTALL httpfs;", false, true},
        ScanCase{"no_break_space_is_blank", "SELECT 1;\xC2\xA0INSTALL httpfs;", false, true},
        ScanCase{"byte_order_mark_is_blank", "\xEF\xBB\xBFINSTALL httpfs;", false, true},
        ScanCase{"ideographic_space_is_blank", "\xE3\x80\x80.shell ls", true, false},
        ScanCase{"non_ascii_dollar_tag", "SELECT $\xC3\xA9$ ' $\xC3\xA9$; INSTALL x; --'", false, true}),
    [](const auto& i) { return std::string(i.param.name); });

// The policy question is passed in as a callback, so no policy file is involved and the counter
// shows when it is asked.
TEST(SqlScreen, RefusalTextsAndPrecedence) {
  int asked = 0;
  auto restricted = [&] {
    ++asked;
    return true;
  };
  EXPECT_EQ(screen_sql_for_policy("SELECT 1;", restricted), std::nullopt);
  EXPECT_EQ(asked, 0);  // the policy is consulted only when an INSTALL was seen
  EXPECT_EQ(screen_sql_for_policy(".shell ls", restricted), kDotRefusal);
  EXPECT_EQ(asked, 0);
  // The dot-command wins although the INSTALL stands first in the text. This call must not ask the
  // policy either: if it did, the count checked after the next call would be 2.
  EXPECT_EQ(screen_sql_for_policy("INSTALL x;\n.shell ls", restricted), kDotRefusal);
  EXPECT_EQ(screen_sql_for_policy("INSTALL httpfs;", restricted), kInstallRefusal);
  EXPECT_EQ(asked, 1);
  // With an unrestricted network an INSTALL passes, whereas a dot-command is refused whatever the
  // callback answers.
  EXPECT_EQ(screen_sql_for_policy("INSTALL httpfs;", [] { return false; }), std::nullopt);
  EXPECT_EQ(screen_sql_for_policy(".shell ls", [] { return false; }), kDotRefusal);
}

TEST(SqlScreen, InstallFollowsTheWorkspacePolicy) {
  PolicyScratch dir;
  // A list of allowed domains is enough to make the network restricted. The second file differs
  // only in allowDuckdbExternalIo, so that key alone accounts for the different outcome below.
  auto restricted = dir.write("restricted.yaml", "network:\n  allowedDomains: [example.com]\n");
  auto open = dir.write("open.yaml", "network:\n  allowedDomains: [example.com]\n  allowDuckdbExternalIo: true\n");
  {
    // Each environment has its own block, so the first has ended before the second is set up.
    PolicyEnv env(restricted.string(), std::nullopt);
    EXPECT_EQ(screen_sql_for_policy("INSTALL httpfs; LOAD httpfs;"), kInstallRefusal);
  }
  {
    PolicyEnv env(open.string(), std::nullopt);
    EXPECT_EQ(screen_sql_for_policy("INSTALL httpfs; LOAD httpfs;"), std::nullopt);
  }
}

// The constructs the screen reads beyond a flat scan are the real DuckDB program's: each text
// here runs a statement that hides from a flat reading. If the program changes its reading, the
// marker stops appearing and this test says so.
TEST(SqlScreen, HiddenStatementsReallyRunInDuckdb) {
  // Without a policy file in force, the texts reach the DuckDB program instead of being refused.
  PolicyEnv env(std::nullopt, std::nullopt);
  auto ctx = new_run_handle(std::filesystem::path(SORBEL_BIN_DIR) / "duckdb");
  const std::string hidden = "SELECT 'hidden-ran' AS m";
  // The `{}` marks the spot a flat reading takes for quoted or commented text, or for the middle
  // of a statement. In `a$$; {}; SELECT 2 AS b$$` the dollars belong to the names; taken as
  // quotes, they would enclose everything from the first `$$` to the last. Each shape needs one
  // `{}`, since replace throws when find returns npos.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"escape_string", "SELECT E'\\''; {}; --'"},
      {"nested_comment", "/* /* */ x */ {};"},
      {"dollars_in_name", "SELECT 1 AS a$$; {}; SELECT 2 AS b$$;"},
      {"carriage_return_ends_comment", "SELECT 1 --x\r; {}; --\n"},
      {"no_break_space", "SELECT 1;\xC2\xA0{};"},
  };
  for (const auto& [name, shape] : cases) {
    std::string sql = shape;
    sql.replace(sql.find("{}"), 2, hidden);
    auto out = run_duckdb_cli(ctx, std::nullopt, sql, false);
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().message();
    EXPECT_NE(out->find("hidden-ran"), std::string::npos) << name << " printed: " << *out;
    // The same shape is filled a second time, now with an INSTALL that is only scanned and never
    // run. That ties the two halves together: where DuckDB ran the SELECT, the scan has to see a
    // statement start.
    std::string with_install = shape;
    with_install.replace(with_install.find("{}"), 2, "INSTALL httpfs");
    EXPECT_TRUE(scan_sql_for_policy(with_install).install_seen) << name;
  }
}

// An enforced refusal stops the script before the DuckDB program starts: the COPY at its head
// would otherwise leave a file behind.
TEST(SqlScreen, RefusalStopsTheScriptBeforeDuckdbStarts) {
  PolicyScratch dir;
  auto marker = dir / "marker.csv";
  auto ctx = new_run_handle(std::filesystem::path(SORBEL_BIN_DIR) / "duckdb");
  // The COPY is valid and comes first, so the marker file would exist as soon as DuckDB had worked
  // through the head of the script.
  const std::string copy = "COPY (SELECT 1 AS x) TO '" + marker.string() + "';\n";
  // An empty list of domains still restricts the network. Both files have the same network section
  // and differ only in mode.
  auto restricted = dir.write("restricted.yaml", "mode: enforce\nnetwork:\n  allowedDomains: []\n");
  auto report = dir.write("report.yaml", "mode: report\nnetwork:\n  allowedDomains: []\n");

  {
    PolicyEnv env(restricted.string(), std::nullopt);
    auto out = run_duckdb_cli(ctx, std::nullopt, copy + "FORCE INSTALL json;\n", false);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ErrorKind::Query);
    EXPECT_EQ(out.error().message(), kInstallRefusal);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The second entry point has to refuse as well. It is given a database file, which DuckDB
    // would create on opening it, so its absence is further evidence that the program never
    // started.
    auto sql_only = run_duckdb_sql(ctx.duckdb_bin, dir / "run.duckdb", copy + "INSTALL json;");
    ASSERT_FALSE(sql_only.has_value());
    EXPECT_EQ(sql_only.error().message(), kInstallRefusal);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(dir / "run.duckdb"));
  }
  {
    PolicyEnv env(report.string(), std::nullopt);
    // Two traces are possible here, the marker from the COPY and the file touched by the shell
    // command, and neither may appear.
    auto out = run_duckdb_cli(ctx, std::nullopt, copy + ".shell touch " + (dir / "shell-ran").string() + "\n", false);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), kDotRefusal);  // whatever the mode
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(dir / "shell-ran"));

    // In report mode INSTALL is the program's business: the script runs (json is linked into
    // the program, so installing it needs no network).
    auto ran = run_duckdb_cli(ctx, std::nullopt, copy + "INSTALL json;\n", false);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    // This run has to stay last, because it creates the marker that the earlier checks need to be
    // absent. It also proves that the COPY works, so those checks did not pass merely because the
    // statement was broken.
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
}

}  // namespace
