#pragma once
// The capability entries derived from the component catalog: what a component can do, computed
// from the component object and from the same id tests and setup SQL the engine's own stages
// use, so that an entry says what the engine does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/catalog.h"
#include "engine/doc/catalog_fields.h"

namespace sorbel {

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
  // The DuckDB extensions a configured node needs: those its setup SQL loads once its
  // connection settings are given (the defaults and stand-ins for host, database, path, token
  // ... are used), then those DuckDB loads by itself for what its SQL does (httpfs for remote
  // files, sqlite, ducklake, azure).
  std::vector<std::string> extensions;
  bool advancesState = false;
  bool executesProcess = false;
  // Every field key of the manifest's sections, in document order, repeats kept.
  std::vector<std::string> properties;
  // The fields behind those keys, in the same order (fields without a text key are left out of
  // both). Not part of the entry's JSON form.
  std::vector<CatalogField> fields;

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

// Properties standing for a configured node of a component with these fields: each field's
// default, and a stand-in ("x") for the keys its setup statements wait for (a host, a database
// file, a token ...). The extensions of an entry are those such a node needs.
Json probe_properties(const std::vector<CatalogField>& fields);

// The DuckDB extensions that the setup SQL of a node of this component loads (the names after
// each "LOAD "), first occurrence first. `properties` may be JSON null.
std::vector<std::string> load_extensions_of(std::string_view component_id, const Json& properties);

// The DuckDB extensions a node of this component needs with these properties: those its setup
// SQL loads, then those DuckDB loads by itself for what the component's SQL does (httpfs for the
// object-store components, sqlite, ducklake, azure), first occurrence first. None for a
// component the engine always reads with its own code (src.avro).
std::vector<std::string> node_extensions(std::string_view component_id, const Json& properties);

// The capability entry of the catalog component with this id, equal to its element of
// load_component_catalog(): built from that component's object alone (catalog_component_text)
// on first use and kept for the life of the process, so that a step needing a few components
// never reads the whole catalog. Null when no component has this id. Safe on any thread; the
// entry is never moved or changed once returned.
const CatalogEntry* find_catalog_entry(std::string_view component_id);

// The entries of the embedded catalog for consumers that read them all again and again (the
// listing's key index, the MCP server's catalog): built on first use, once, safely when
// several threads ask at the same time, and shared read-only afterwards. A catalog that fails to
// parse gives an empty view.
const std::vector<CatalogEntry>& shared_component_catalog();

}  // namespace sorbel
