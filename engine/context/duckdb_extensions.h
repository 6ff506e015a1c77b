#pragma once
// Which DuckDB extensions a run can load on this machine, and whether a run may download one.
//
// An extension is usable when it is built into the DuckDB library, when its file is already in
// DuckDB's extension folder, or when runs may download extensions. Downloading is off unless
// SORBEL_EXTENSION_DOWNLOADS says yes (and the workspace policy does not restrict the network):
// an extension is native code fetched at run time, so fetching one is the user's decision, never
// a side effect of a pipeline. A node whose extension is not usable runs through the engine's own
// layer where it has one (engine/plan/layers/extension_route.h).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

enum class ExtensionPresence {
  BuiltIn,    // compiled into the DuckDB library (json, parquet, icu ...)
  Installed,  // its file is in DuckDB's extension folder for this version and platform
  Missing,
};

const char* extension_presence_name(ExtensionPresence presence);

// What DuckDB knows of its extensions: every name and alias of an extension that is built in or
// installed, with its presence. Names DuckDB does not list are missing.
struct ExtensionInventory {
  std::map<std::string, ExtensionPresence, std::less<>> known;
  // Set when the DuckDB program could not be asked (missing, failed, timed out): then every
  // extension but the built-in ones counts as missing, and this says why.
  std::optional<std::string> probe_error;

  ExtensionPresence presence(std::string_view name) const;
};

// Reads the answer of `SELECT extension_name, aliases, install_mode FROM duckdb_extensions()
// WHERE installed` as our DuckDB program prints it without a header (tab-separated; aliases as
// a comma-separated text). Lines that do not have three fields are skipped.
ExtensionInventory parse_extension_inventory(std::string_view printed);

// The inventory of the DuckDB program at `duckdb_bin`, asked now (within 15 s, output capped);
// a program that cannot be started or fails leaves an inventory with `probe_error` set. The
// build asks the program it packs, which need not be the one the engine resolves.
ExtensionInventory probe_extension_inventory(const std::filesystem::path& duckdb_bin);

// probe_extension_inventory, kept between processes: the answer is written to the user's cache
// folder ($XDG_CACHE_HOME, else $HOME/.cache, then sorbel/duckdb-extensions-<program digest>) with what it
// depends on (the program file and the DuckDB library beside it, by size and time, and every
// file in DuckDB's extension folder $HOME/.duckdb/extensions, by name, size and time), and read
// back instead of starting DuckDB while all of that is unchanged. A probe that failed is never
// kept; without a home folder nothing is kept.
ExtensionInventory cached_extension_inventory(const std::filesystem::path& duckdb_bin);

// The inventory of the DuckDB program the engine resolves (SORBEL_DUCKDB_BIN, or `duckdb` beside
// the running program): asked once per program path for the life of the process, within 15 s,
// through cached_extension_inventory. Thread-safe; the answer is never changed once returned.
const ExtensionInventory& duckdb_extension_inventory();

// SORBEL_EXTENSION_DOWNLOADS is yes (1/true/yes/on) and the workspace policy does not restrict
// the network.
bool duckdb_extension_downloads_allowed();

// Whether a run can make this extension available: present, or downloads are allowed.
bool duckdb_extension_usable(std::string_view name);

// Those of `names` that a run cannot make available here, in their order.
std::vector<std::string> unusable_duckdb_extensions(const std::vector<std::string>& names);

}  // namespace sorbel
