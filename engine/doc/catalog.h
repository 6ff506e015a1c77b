#pragma once
// The embedded component catalog and the capability entries derived from it.
//
// The catalog document is constant text compiled into the engine (assembled at build time from
// engine/doc/catalog/*.json). Nothing in the engine's behaviour depends on its texts; the
// capability entries say what a component can do, computed from the component object and from
// the same id tests the engine's own stages use, so that an entry says what the engine does.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"

namespace sorbel {

struct InstalledComponent;

// The catalog document {"version", "componentCount", "components"} as UTF-8 text. Constant;
// the same in every program that links the engine.
std::string_view component_catalog_text();

// The SQL dialect of a source's chunk predicates.
enum class ChunkDialect { Postgres, Oracle, MsSql, MySql, Duckdb };

// "Postgres", "Oracle", "MsSql", "MySql", "Duckdb".
const char* chunk_dialect_name(ChunkDialect dialect);

// The capability entry of one component. Flags are false and lists empty unless the component
// shows the capability.
struct CatalogEntry {
  std::string component;
  std::string kind;
  std::string label;
  std::string availability = "available";
  bool rejectOutput = false;
  bool lookupInput = false;
  bool artifactIo = false;
  bool connectionRef = false;
  bool credentials = false;
  bool customSql = false;
  bool incremental = false;
  bool pushdown = false;
  std::vector<std::string> writeModes;
  bool cacheable = false;
  std::vector<std::string> chunking;
  // Present exactly when `chunking` is not empty.
  std::optional<ChunkDialect> dialect;
  std::vector<std::string> extensions;
  bool advancesState = false;
  bool executesProcess = false;
  // Every field key of the manifest's sections, in document order, repeats kept.
  std::vector<std::string> properties;

  bool operator==(const CatalogEntry&) const = default;
};

// Parses the embedded catalog anew and returns one entry per element of "components", in
// document order; none when the text is not JSON or "components" is not a list. An element that
// is not an object still yields an entry (empty id, kind and label). No shared state: safe on
// any thread.
std::optional<std::vector<CatalogEntry>> load_component_catalog();

// The same over any catalog-shaped document text.
std::optional<std::vector<CatalogEntry>> parse_component_catalog(std::string_view text);

// The capability entry of one catalog-shaped component object (a catalog element, or an object
// of external_components_json). Total: missing keys and values of the wrong type read as absent.
CatalogEntry build_catalog_entry(const Json& component);

// The JSON form of an entry: every flag and list always written, "dialect" only when present.
Json catalog_entry_json(const CatalogEntry& entry);

// The DuckDB extensions that the setup SQL of a node of this component loads (the names after
// each "LOAD "), first occurrence first. `properties` may be JSON null.
std::vector<std::string> load_extensions_of(std::string_view component_id, const Json& properties);

// The names that follow each "LOAD " (capital letters, one space) in a setup SQL text: runs of
// ASCII letters, digits and "_", each once, first occurrence first.
std::vector<std::string> loaded_extension_names(std::string_view setup_sql);

// "range", "time", "hash" for the database sources whose reads can be split into chunks; empty
// for every other id.
std::vector<std::string> chunk_strategies(std::string_view component_id);

// The dialect of a source's chunk predicates; Postgres for every id without one of its own.
ChunkDialect chunk_dialect(std::string_view component_id);

// Levenshtein distance over Unicode characters after Unicode lower-casing both texts, so that
// letter case costs nothing and a character counts once whatever its encoded length.
std::size_t edit_distance(std::string_view a, std::string_view b);

// One catalog-shaped object per installed external component, in the order given: "id",
// "label", "kind", "availability", "summary", "version", "external", "manifestHash", "lockHash",
// "manifest". Such objects carry no ports, so their entries have no port-derived flags.
std::vector<JsonValue> external_components_json(const std::vector<InstalledComponent>& components);
// The same for the components installed in a workspace (load_component_manifests); manifests
// that fail to load are left out.
std::vector<JsonValue> external_components_json(const std::filesystem::path& workspace);

// Process-wide views for consumers that read the catalog again and again (the property lint's
// key index, the MCP server's catalog). Each is built on first use, once, safely when several
// threads ask at the same time, and shared read-only afterwards. A catalog that fails to parse
// gives an empty view.
const std::vector<CatalogEntry>& shared_component_catalog();
// The parsed catalog document; JSON null when it does not parse.
const Json& shared_catalog_document();

}  // namespace sorbel
