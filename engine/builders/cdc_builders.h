#pragma once
// Change comparison of a new snapshot (main input) against a previous one (lookup input),
// matched on natural key columns: change labels, upserts and slowly changing dimensions of
// types 1, 2 and 3. Each returns its query or an error text for the author.

#include <expected>
#include <string>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

std::expected<std::string, std::string> build_cdc_diff_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_cdc_upsert_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_scd1_sql(const Json& props, const NodeInputs& inputs);
// The complete next version of a type-2 history table: its lookup input is the current history,
// whose columns are the snapshot's followed by valid-from, valid-to and is-current.
std::expected<std::string, std::string> build_scd2_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_scd3_sql(const Json& props, const NodeInputs& inputs);

}  // namespace sorbel
