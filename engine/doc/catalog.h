#pragma once
// The embedded component catalog and the facts about components that need no more than ids.
//
// The catalog document is constant text compiled into the engine (assembled at build time from
// engine/doc/catalog/*.json). Nothing in the engine's behaviour depends on its texts. The
// capability entries derived from it live with the readers (engine/readers/catalog_entries.h),
// because they ask the setup SQL which extensions a component loads.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

struct InstalledComponent;

// The catalog document {"version", "componentCount", "components"} as UTF-8 text. Constant;
// the same in every program that links the engine.
std::string_view component_catalog_text();

// One component of the embedded catalog: its id (empty when its object has no text "id") and
// the text of its object, a slice of component_catalog_text().
struct CatalogComponentText {
  std::string_view id;
  std::string_view text;
};

// Every component of the embedded catalog, in document order. The build writes this index with
// the text, so reading it parses nothing.
std::span<const CatalogComponentText> catalog_components();

// The object text of the catalog component with this id (the first, were an id given twice);
// none when no component has it. A binary search of the build's index: a step that needs a few
// components reads their objects alone, never the whole document.
std::optional<std::string_view> catalog_component_text(std::string_view component_id);

// The SQL dialect of a source's chunk predicates.
enum class ChunkDialect { Postgres, Oracle, MsSql, MySql, Duckdb };

// "Postgres", "Oracle", "MsSql", "MySql", "Duckdb".
const char* chunk_dialect_name(ChunkDialect dialect);

// The names that follow each "LOAD " (capital letters, one space) in a setup SQL text: runs of
// ASCII letters, digits and "_", each once, first occurrence first.
std::vector<std::string> loaded_extension_names(std::string_view setup_sql);

// "range", "time", "hash" for the database sources whose reads can be split into chunks; empty
// for every other id.
std::vector<std::string> chunk_strategies(std::string_view component_id);

// The dialect of a source's chunk predicates; Postgres for every id without one of its own.
ChunkDialect chunk_dialect(std::string_view component_id);

// `text` under the full Unicode lower-case mapping (the mapping edit_distance compares by), as
// UTF-8; malformed bytes read as by utf8_decode.
std::string unicode_lower_text(std::string_view text);

// Levenshtein distance over Unicode characters after Unicode lower-casing both texts, so that
// letter case costs nothing and a character counts once whatever its encoded length.
std::size_t edit_distance(std::string_view a, std::string_view b);

// How far (edit_distance) a typed property key may be from a key for a "Did you mean": a third
// of its length, and at least 2 for keys of four characters or more, so that two swapped letters
// ("alais" for "alias") are caught as well as one letter off.
std::size_t key_suggestion_limit(std::string_view typed);

// The name of `names` a "Did you mean" offers for `typed`: the nearest within
// key_suggestion_limit, the shorter on equal distance, then the first in the order given.
// nullopt when none is near enough.
std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string>& names);

// One catalog-shaped object per installed external component, in the order given: "id",
// "label", "kind", "availability", "summary", "version", "external", "manifestHash", "lockHash",
// "manifest". Such objects carry no ports, so their entries have no port-derived flags.
std::vector<JsonValue> external_components_json(const std::vector<InstalledComponent>& components);
// The same for the components installed in a workspace (load_component_manifests); manifests
// that fail to load are left out.
std::vector<JsonValue> external_components_json(const std::filesystem::path& workspace);

// The parsed catalog document, built on first use, once, safely when several threads ask at the
// same time, and shared read-only afterwards; JSON null when it does not parse.
const Json& shared_catalog_document();

}  // namespace sorbel
