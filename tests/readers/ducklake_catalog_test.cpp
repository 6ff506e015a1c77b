// What a DuckLake node's path names: the catalog's host and the file or connection after its
// prefix. A prefixed path is never a folder to make.

#include <gtest/gtest.h>

#include <string>

#include "engine/readers/ducklake_catalog.h"

namespace sorbel {
namespace {

// The host decides whether `file` holds a value: it repeats `target` for DuckDbFile and
// SqliteFile, and is nullopt for Postgres and Other.
struct CatalogCase {
  // Becomes the suffix of the test's name, so it must be unique in the list and hold just letters,
  // digits and underscores.
  const char* name;
  const char* path;
  DuckLakeCatalogHost host;
  const char* target;
  std::optional<std::string> file;
};

class DuckLakeCatalogPaths : public testing::TestWithParam<CatalogCase> {};

TEST_P(DuckLakeCatalogPaths, NameTheHostAndItsFile) {
  const CatalogCase& c = GetParam();
  const DuckLakeCatalogPath parsed = ducklake_catalog_path(c.path);
  EXPECT_EQ(parsed.host, c.host);
  EXPECT_EQ(parsed.target, c.target);
  EXPECT_EQ(ducklake_catalog_file(c.path), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DuckLakeCatalogPaths,
    testing::Values(
        CatalogCase{"plain_file", "lake/meta.ducklake", DuckLakeCatalogHost::DuckDbFile, "lake/meta.ducklake", "lake/meta.ducklake"},
        CatalogCase{"sqlite", "sqlite:lake/meta.sqlite", DuckLakeCatalogHost::SqliteFile, "lake/meta.sqlite", "lake/meta.sqlite"},
        CatalogCase{"sqlite_any_case", "SQLite:m.db", DuckLakeCatalogHost::SqliteFile, "m.db", "m.db"},
        CatalogCase{"postgres", "postgres:dbname=lake host=db", DuckLakeCatalogHost::Postgres, "dbname=lake host=db", std::nullopt},
        CatalogCase{"attach_prefix_again", "ducklake:sqlite:m.db", DuckLakeCatalogHost::SqliteFile, "m.db", "m.db"},
        CatalogCase{"mysql", "mysql:db=lake", DuckLakeCatalogHost::Other, "db=lake", std::nullopt},
        CatalogCase{"remote_file", "s3://bucket/meta.ducklake", DuckLakeCatalogHost::Other, "//bucket/meta.ducklake", std::nullopt},
        CatalogCase{"windows_drive", "C:/lake/meta.ducklake", DuckLakeCatalogHost::DuckDbFile, "C:/lake/meta.ducklake",
                    "C:/lake/meta.ducklake"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
