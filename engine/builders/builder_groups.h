#pragma once
// The builder tables of each family of components. node_sql.cpp owns the order in which ids
// are matched; each family's file owns the builders of its own ids.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/builders/node_inputs.h"

namespace sorbel::builders {

using BuildResult = std::expected<std::string, std::string>;
using BuilderFn = BuildResult (*)(std::string_view component_id, const Json& props,
                                  const NodeInputs& inputs, const std::vector<Column>& declared,
                                  bool reject_in_use);

struct BuilderEntry {
  std::string_view id;
  BuilderFn build;
};

// Sources read by SQL: files, object stores, attached databases, lakehouses, inline rows.
std::span<const BuilderEntry> source_builder_table();
// Set operations, added columns, sorting, grouping, windows, ranking, fills, casts, renames,
// top-N and sampling, SQL code nodes, replicate/retry/merge.
std::span<const BuilderEntry> relational_builder_table();
// Joins, lookups, pivots, normalisation, change comparison and the mapper.
std::span<const BuilderEntry> join_builder_table();
// Quality checks, profiles, matching and reconciliation.
std::span<const BuilderEntry> quality_builder_table();
// Column operations: strings, numbers, geometry, dates, JSON, text and arrays.
std::span<const BuilderEntry> column_builder_table();

}  // namespace sorbel::builders
