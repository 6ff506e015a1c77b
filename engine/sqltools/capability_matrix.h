#pragma once
// The capability matrix of the components: what each catalog component (and each external one
// installed in a workspace) can do, as a text table, a JSON document or the Markdown document
// that a repository commits and CI regenerates and compares. Every cell is a field of a
// capability entry; nothing about a component is worked out here.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/readers/catalog_entries.h"

namespace sorbel {

// The catalog's entries in catalog order, each with the availability this build gives it on
// this machine (component_runtime: "available", "planned", "preview", "not-in-build" or
// "needs-extension"; "needs-program" when the program or driver it runs through is not found,
// component_programs.h), or, without `on_this_machine`, in this build wherever it runs
// (component_availability: no "needs-extension", for texts committed to a repository); with a
// workspace, its external components are added (manifests that fail to load are left out) and
// the whole list is sorted by id (stable, byte order). An embedded catalog that does not parse
// gives no catalog entries.
std::vector<CatalogEntry> capability_entries(const std::optional<std::filesystem::path>& workspace,
                                             bool on_this_machine = true);

// The entries whose kind equals `kind` exactly, in order.
std::vector<CatalogEntry> entries_of_kind(const std::vector<CatalogEntry>& entries,
                                          const std::string& kind);

// How a component's nodes run on this machine (extension_route.h, for the extensions the
// catalog says its nodes load): "duckdb" (its SQL, through DuckDB and any extension it needs), "layer" (an
// extension it needs cannot be loaded here; the engine's own layer runs it) or "unavailable".
std::string capability_path(const CatalogEntry& entry);

// Aligned columns component, kind, availability, path, sql, incr, push, rej, write modes; then
// "{} component(s)".
std::string capability_text_table(const std::vector<CatalogEntry>& entries);

// {"schemaVersion": 1, "command": "capabilities", "count", "components"} (each component's
// entry with its "path"), indented, with a line break.
std::string capability_json(const std::vector<CatalogEntry>& entries);

// The Markdown document: a count line, then the Sources, Sinks, Authentication, Runtime
// dependencies and Execution side effects tables of the available components.
std::string capability_markdown(const std::vector<CatalogEntry>& entries);

enum class CapabilityFormat { Text, Json, Markdown };

// The `capabilities` command's output: the entries (capability_entries), narrowed to `kind`
// unless the format is Markdown (the committed document always covers every component), in the
// format's form. Error: "no components matched" when no entry is left to show in a text table
// or JSON document.
std::expected<std::string, std::string> capability_report(
    const std::optional<std::filesystem::path>& workspace, const std::optional<std::string>& kind,
    CapabilityFormat format);

}  // namespace sorbel
