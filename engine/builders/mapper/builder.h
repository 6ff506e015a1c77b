#pragma once
// The mapper (xf.map): output columns computed from expressions over the input row, an
// optional row filter, and lookups that enrich the row from further inputs joined on keys.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// One output column: its name, the author's SQL expression, and an optional DuckDB type the
// value is cast to.
struct MapOutput {
  std::string name;
  std::string expression;
  std::optional<std::string> cast_type;
};

// One lookup: the relation wired into `port`, joined on left[i] (over the main side) =
// right[i] (over the lookup side). `kind` is "INNER" or "LEFT".
struct MapLookup {
  std::string port;
  std::string relation;
  std::vector<std::string> left_keys;
  std::vector<std::string> right_keys;
  std::string kind;
};

struct MapperConfig {
  std::string main_relation;
  std::vector<MapOutput> outputs;
  std::optional<std::string> filter;
  std::vector<MapLookup> lookups;
};

// The mapper's configuration read from the node's properties (the plain `expressions` layout,
// else the visual `mapper` layout) and checked against its inputs; an author-facing error
// text when a lookup is incomplete or an expression uses a port no lookup configures.
std::expected<MapperConfig, std::string> read_mapper_config(const Json& props, const NodeInputs& inputs);

// The mapper's SELECT for a checked configuration.
std::expected<std::string, std::string> assemble_mapper_sql(const MapperConfig& config);

// read_mapper_config, then assemble_mapper_sql.
std::expected<std::string, std::string> build_mapper_sql(const Json& props, const NodeInputs& inputs);

}  // namespace sorbel
