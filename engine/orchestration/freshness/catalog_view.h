#pragma once
// The catalog as the console's catalog tab and the web editor's catalog command show it: every
// asset with its writers, readers, owner and newest write, the pipelines, orphans, externals,
// unresolved nodes and glossary terms, and whether the saved catalog is stale.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/catalog_forms.h"
#include "engine/lineage/owners.h"

namespace sorbel {

// The view of `catalog` with the owners document given: freshness from the workspace's run
// histories and event log, aged against `now`; `stale` when the workspace's pipeline files no
// longer match the catalog's fingerprint. Reads no catalog file and writes nothing.
CatalogView catalog_view_of(const std::filesystem::path& workspace, const Catalog& catalog,
                            const Owners& owners, std::chrono::system_clock::time_point now);

// Serves the saved catalog: builds one only when none exists, and never rebuilds a stale one
// (it says `stale` instead). Owners come from owners.json (none when it cannot be loaded);
// freshness from the run histories and the event log, aged against `now`. Errors: the saved
// catalog cannot be read or parsed, or the first build fails (its text).
std::expected<CatalogView, std::string> catalog_view(const std::filesystem::path& workspace,
                                                     std::chrono::system_clock::time_point now);
std::expected<CatalogView, std::string> catalog_view(const std::filesystem::path& workspace);

}  // namespace sorbel
