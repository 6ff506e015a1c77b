// The README's tour and the getting-started page are typed by newcomers as written: their `sh`
// blocks are read from the pages and run here, in order, in an empty folder with the build's
// programs on PATH, and what they made is checked with the peers' own tools.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// The bodies of a page's fenced ```sh blocks, in order.
std::vector<std::string> readme_sh_blocks(const fs::path& page_path) {
  const std::string page = read_text(page_path);
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = page.find("```sh\n", at)) != std::string::npos) {
    const std::size_t body = at + 6;
    const std::size_t close = page.find("\n```", body);
    if (close == std::string::npos) break;
    blocks.push_back(page.substr(body, close - body + 1));
    at = close + 4;
  }
  return blocks;
}

// Runs a page's blocks as one bash script (each command must succeed) in `folder`.
ProcResult run_page_commands(const fs::path& page, const fs::path& folder) {
  std::string script = "set -euo pipefail\n";
  for (const std::string& block : readme_sh_blocks(page)) script += block;
  write_text(folder / "commands.sh", script);
  const std::string path = bin_dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  return run_program("/bin/bash", {"commands.sh"}, folder,
                     {{"PATH", path}, {"HOME", folder.string()}, {"SORBEL_DUCKDB_BIN", std::nullopt},
                      {"SORBEL_WORKSPACE", std::nullopt}, {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt}});
}

std::string duckdb_value(const fs::path& folder, const std::string& sql) {
  auto r = run_program(duckdb_bin(), {"-noheader", "-c", sql}, folder);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

std::string sqlite_value(const fs::path& folder, const std::string& database, const std::string& sql) {
  auto r = run_program("/usr/bin/sqlite3", {database, sql}, folder);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(ReadmeCommands, TheTourRunsAsWritten) {
  TempDir dir;
  const fs::path page = fs::path(SORBEL_SOURCE_DIR) / "README.md";
  ASSERT_GE(readme_sh_blocks(page).size(), 4u);
  auto r = run_page_commands(page, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status   : ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok    pipelines/eu_sales.json"), std::string::npos) << r.out;
  EXPECT_EQ(duckdb_value(dir.path(), "SELECT string_agg(id::VARCHAR, ',' ORDER BY id) FROM 'out/eu_sales.parquet'"),
            "1,3\n");
}

TEST(ReadmeCommands, TheGettingStartedRecipesRunAsWritten) {
  TempDir dir;
  const fs::path page = fs::path(SORBEL_SOURCE_DIR) / "docs" / "getting-started.md";
  ASSERT_GE(readme_sh_blocks(page).size(), 4u);
  auto r = run_page_commands(page, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sqlite_value(dir.path(), "out/warehouse.sqlite", "SELECT group_concat(id || name, ',') FROM customers"),
            "1Ann,2Bo\n");
  // The incremental load appended the new row only.
  EXPECT_EQ(sqlite_value(dir.path(), "out/warehouse.sqlite", "SELECT group_concat(id, ',') FROM events ORDER BY id"),
            "1,2,3\n");
  // The table read back from its relative folder, which the metadata names by its absolute place.
  EXPECT_EQ(duckdb_value(dir.path(), "SELECT string_agg(id || name || amount, ',' ORDER BY id) FROM 'out/customers_copy.csv'"),
            "1Ann10,2Bo20\n");
  EXPECT_NE(r.out.find("1 passed, 0 failed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace sorbel::e2e
