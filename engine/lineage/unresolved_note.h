#pragma once
// The note that commands print after their answer when the asset catalog could not name some
// source or sink nodes, so that the reader knows the answer may be incomplete.

#include <string>
#include <vector>

#include "engine/lineage/asset_catalog.h"

namespace sorbel {

// Empty for no entries; otherwise a blank line, "{n} source/sink node(s) could not be named,
// so the answers above may be incomplete:", then "  {pipeline} / {node} ({component})" for the
// first 10 entries and "  ... and {n - 10} more" beyond them, each line ending in a newline.
std::string unresolved_references_text(const std::vector<Unresolved>& unresolved);

// Writes that note to standard error.
void print_unresolved_references(const std::vector<Unresolved>& unresolved);

}  // namespace sorbel
