#pragma once
// The kind of every field of a catalog component, read from its object on first use: which properties hold SQL,
// paths to read or write, or references to other pipelines. For passes that decide by what a
// property is (placeholder filling, the check of a run's targets).

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/catalog_fields.h"

namespace sorbel {

// The kind the catalog gives field `key` of `component_id`; none for a component or field it
// does not list. Read from that component's catalog object on first use, once; any thread.
std::optional<FieldKind> catalog_field_kind(std::string_view component_id, std::string_view key);

// The (key, kind) of every field of `component_id` in catalog order; empty for one it does
// not list. The view stays valid for the life of the process.
const std::vector<std::pair<std::string, FieldKind>>& catalog_field_kinds(std::string_view component_id);

}  // namespace sorbel
