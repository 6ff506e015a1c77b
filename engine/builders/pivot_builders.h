#pragma once
// Reshaping transforms: pivot, unpivot, zip and transpose (rows to columns and back), and
// denormalise / normalise (collapse a group into delimited cells, explode a cell into rows).
// Each reads the main input and returns its query or an error text for the author.

#include <expected>
#include <string>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

std::expected<std::string, std::string> build_pivot_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_unpivot_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_zip_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_transpose_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_denorm_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_norm_sql(const Json& props, const NodeInputs& inputs);

}  // namespace sorbel
