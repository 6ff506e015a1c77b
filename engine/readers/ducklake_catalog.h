#pragma once
// What a DuckLake node's "path" names: the catalog database the ATTACH of 'ducklake:{path}'
// opens. A plain path is a DuckDB file; "sqlite:" names a SQLite file and "postgres:" a
// PostgreSQL database by a libpq connection text (as DuckLake itself reads them); a leading
// "ducklake:" is the ATTACH's own prefix written once more and names the same catalog. Such a
// path is a catalog, never a folder: "sqlite:lake.db" has no folder "sqlite:".

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/base/reach/stage_reach.h"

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

// Declares the catalog a DuckLake path names (stage_reach.h) as the stage opens it with
// `access`: a DuckDB or SQLite file, a file in an object store, the PostgreSQL or MySQL server of
// its connection text (connection_reach.h), or MotherDuck's service.
void declare_ducklake_catalog(std::string_view path, ReachAccess access, std::string_view property);

// Declares the data folder a DuckLake node names, with `access`: its "dataPath" and a DATA_PATH of
// its "attachOptions", else beside a catalog file the folder "{file}.files" that a new catalog's
// data goes into. A catalog that
// lives in a server and names no data path keeps its data where its own metadata says, which
// the node does not name.
void declare_ducklake_data_folder(const Json& props, std::string_view path, ReachAccess access);

// The local file a catalog lives in (a DuckDB or SQLite catalog not on a remote store); none for
// a server or a remote file.
std::optional<std::string> ducklake_catalog_file(std::string_view path);

}  // namespace sorbel
