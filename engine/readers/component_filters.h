#pragma once
// Selections of capability entries for the tables of the capability matrix. Each is a lazy view
// over the caller's list, in its order, yielding references into it; only entries whose
// availability is exactly "available" ever pass.

#include <ranges>
#include <string_view>
#include <vector>

#include "engine/readers/catalog_entries.h"

namespace sorbel {

inline bool component_is_available(const CatalogEntry& entry) {
  return entry.availability == "available";
}

inline auto available_components_of_kind(const std::vector<CatalogEntry>& entries,
                                         std::string_view kind) {
  return entries | std::views::filter([kind](const CatalogEntry& e) {
           return component_is_available(e) && e.kind == kind;
         });
}

// Takes a saved connection or an inline credential.
inline auto components_with_credentials(const std::vector<CatalogEntry>& entries) {
  return entries | std::views::filter([](const CatalogEntry& e) {
           return component_is_available(e) && (e.connectionRef || e.credentials);
         });
}

// Loads at least one DuckDB extension.
inline auto components_with_extensions(const std::vector<CatalogEntry>& entries) {
  return entries | std::views::filter([](const CatalogEntry& e) {
           return component_is_available(e) && !e.extensions.empty();
         });
}

// Advances durable state or runs a process.
inline auto components_with_side_effects(const std::vector<CatalogEntry>& entries) {
  return entries | std::views::filter([](const CatalogEntry& e) {
           return component_is_available(e) && (e.advancesState || e.executesProcess);
         });
}

}  // namespace sorbel
