/*
 * Checks what the engine knows about DuckDB extensions and whether it may download them. Inventory
 * text is parsed into names, aliases and a presence, with a fallback for a probe that gave no
 * answer. The caching test puts a shell script in DuckDB's place and counts its starts, which
 * shows when a kept answer is reused. The last cases tie the download setting to the SQL that
 * loads an extension.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include "engine/context/duckdb_extensions.h"
#include "engine/readers/extension_sql.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_util::ScopedEnv;

// Each line holds a name, comma-separated aliases and an install mode, split by tabs; either kind
// of name finds the entry. The "\r" after CUSTOM_PATH must not spoil the mode, and lines without
// tabs are skipped without setting probe_error.
TEST(ExtensionInventory, ReadsNamesAliasesAndHowEachIsPresent) {
  // As our duckdb program prints duckdb_extensions() without a header.
  ExtensionInventory inventory = parse_extension_inventory(
      "json\t\tSTATICALLY_LINKED\n"
      "postgres_scanner\tpostgres\tREPOSITORY\n"
      "sqlite_scanner\tsqlite,sqlite3\tCUSTOM_PATH\r\n"
      "a line without tabs\n"
      "\n");
  EXPECT_EQ(inventory.presence("json"), ExtensionPresence::BuiltIn);
  EXPECT_EQ(inventory.presence("postgres"), ExtensionPresence::Installed);
  EXPECT_EQ(inventory.presence("postgres_scanner"), ExtensionPresence::Installed);
  EXPECT_EQ(inventory.presence("sqlite3"), ExtensionPresence::Installed);
  EXPECT_EQ(inventory.presence("spatial"), ExtensionPresence::Missing);
  EXPECT_FALSE(inventory.probe_error);
}

TEST(ExtensionInventory, AnUnansweredProbeStillKnowsTheBuiltInFormats) {
  ExtensionInventory none;
  none.probe_error = "duckdb could not be started";
  EXPECT_EQ(none.presence("parquet"), ExtensionPresence::BuiltIn);
  EXPECT_EQ(none.presence("json"), ExtensionPresence::BuiltIn);
  EXPECT_EQ(none.presence("httpfs"), ExtensionPresence::Missing);
}

// The answer of a DuckDB program is kept in the user's cache folder and read back while the
// program and DuckDB's extension folder are as they were: a run then starts no DuckDB to ask.
TEST(ExtensionInventory, KeptBetweenProcessesUntilTheProgramOrItsExtensionsChange) {
  namespace fs = std::filesystem;
  // The process id and a random number keep parallel runs out of each other's folder.
  const fs::path home = fs::temp_directory_path() / ("sorbel-inventory-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(std::random_device{}()));
  fs::create_directories(home);
  ScopedEnv home_env("HOME", home.string());
  // Unset, so that a cache folder configured on the machine cannot take the place of one under the
  // temporary home.
  ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  const fs::path asked = home / "asked";
  const fs::path program = home / "duckdb";
  std::ofstream(program) << "#!/bin/sh\necho x >> '" << asked.string()
                         << "'\nprintf 'postgres_scanner\\tpostgres\\tREPOSITORY\\n'\n";
  fs::permissions(program, fs::perms::owner_all);
  // Before the first start the file does not exist; the text is then empty and the count 0.
  auto times_asked = [&] {
    std::ifstream in(asked);
    std::stringstream text;
    text << in.rdbuf();
    const std::string seen = text.str();
    return std::count(seen.begin(), seen.end(), 'x');
  };
  EXPECT_EQ(cached_extension_inventory(program).presence("postgres"), ExtensionPresence::Installed);
  EXPECT_EQ(cached_extension_inventory(program).presence("postgres"), ExtensionPresence::Installed);
  EXPECT_EQ(times_asked(), 1);
  // An extension installed since: asked again.
  fs::create_directories(home / ".duckdb" / "extensions" / "v1");
  // This "x" goes into the extension file, not the asked file, so it does not change the count.
  std::ofstream(home / ".duckdb" / "extensions" / "v1" / "spatial.duckdb_extension") << "x";
  // The script prints the same line as before, so the presence stays the same and only the start
  // count shows that it was asked again.
  EXPECT_EQ(cached_extension_inventory(program).presence("postgres"), ExtensionPresence::Installed);
  EXPECT_EQ(times_asked(), 2);
  fs::remove_all(home);
}

// Downloads are the user's decision: off unless the setting says yes, whatever the policy.
struct DownloadCase {
  const char* name;
  // nullopt leaves the variable unset, which is a different case from a value that says no.
  std::optional<std::string> value;
  bool allowed;
};

class ExtensionDownloads : public testing::TestWithParam<DownloadCase> {};

// Checks the decision and the SQL under one environment, so that INSTALL appears in the statement
// only when downloads are allowed.
TEST_P(ExtensionDownloads, FollowTheSetting) {
  ScopedEnv setting("SORBEL_EXTENSION_DOWNLOADS", GetParam().value);
  ScopedEnv policy("SORBEL_POLICY_FILE", std::nullopt);
  ScopedEnv workspace("SORBEL_WORKSPACE", std::nullopt);
  EXPECT_EQ(duckdb_extension_downloads_allowed(), GetParam().allowed);
  EXPECT_EQ(extension_load_sql("spatial", false),
            GetParam().allowed ? "INSTALL spatial; LOAD spatial; " : "LOAD spatial; ");
}

// " Yes " and "TRUE" show that the value is trimmed and compared without regard to case.
INSTANTIATE_TEST_SUITE_P(Cases, ExtensionDownloads,
                         testing::Values(DownloadCase{"unset", std::nullopt, false},
                                         DownloadCase{"zero", "0", false},
                                         DownloadCase{"word_no", "no", false},
                                         DownloadCase{"one", "1", true},
                                         DownloadCase{"padded_yes", " Yes ", true},
                                         DownloadCase{"true", "TRUE", true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
