#pragma once
// What a DuckLake node's "path" names: the catalog database the ATTACH of 'ducklake:{path}'
// opens. A plain path is a DuckDB file; "sqlite:" names a SQLite file and "postgres:" a
// PostgreSQL database by a libpq connection text (as DuckLake itself reads them); a leading
// "ducklake:" is the ATTACH's own prefix written once more and names the same catalog. Such a
// path is a catalog, never a folder: "sqlite:lake.db" has no folder "sqlite:".

#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

enum class DuckLakeCatalogHost {
  DuckDbFile,  // a DuckDB database file
  SqliteFile,  // "sqlite:{file}"
  Postgres,    // "postgres:{libpq connection text}"
  Other,       // another host DuckLake knows ("mysql:...", a remote file), which only the extension opens
};

struct DuckLakeCatalogPath {
  DuckLakeCatalogHost host = DuckLakeCatalogHost::DuckDbFile;
  // The file (DuckDB, SQLite) or the connection text (PostgreSQL) after the host's prefix.
  std::string target;
  // The prefix that named the host ("sqlite", "postgres", "mysql", ...); empty for a plain file.
  std::string prefix;
};

// The catalog a node's path names (the path as the node holds it; surrounding blanks are the
// path's own, as ATTACH takes them).
DuckLakeCatalogPath ducklake_catalog_path(std::string_view path);

// The local file a catalog lives in (a DuckDB or SQLite catalog not on a remote store); none for
// a server or a remote file.
std::optional<std::string> ducklake_catalog_file(std::string_view path);

}  // namespace sorbel
