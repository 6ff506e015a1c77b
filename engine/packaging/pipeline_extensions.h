#pragma once
// The DuckDB extensions a pipeline will load, so that a build can carry them for a host
// without network access (or name them when it cannot).

#include <set>
#include <string>
#include <string_view>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The extension a component id names by itself: its row of the fixed component table, else
// the connector word of the id (less a leading "src." or "snk.") -- postgres_scanner,
// mysql_scanner or httpfs; empty when neither names one. Exact, case-sensitive comparisons.
std::string_view component_extension(std::string_view component_id);

// Every node's component_extension plus the extensions its setup SQL loads
// (load_extensions_of), disabled nodes included; a node without a component id counts with the
// empty id. A name DuckDB takes as an alias ("postgres", "sqlite", "s3") is given as the name of
// the extension's file ("postgres_scanner", "sqlite_scanner", "httpfs"), which is what a build
// looks for. Ascending byte order, no repeats. Never fails.
std::set<std::string> pipeline_extensions(const PipelineDoc& doc);

// The names of pipeline_extensions needed by a node that no layer of the engine's own runs where
// the extension is missing (has_extension_layer): without them such a node fails.
std::set<std::string> extensions_without_layer(const PipelineDoc& doc);

}  // namespace sorbel
