#pragma once
// The SELECT body of every SQL-built component.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// The SQL text that computes the node's output relation from its properties and inputs, or
// an error text for the pipeline author. `declared` is the node's declared schema;
// `reject_in_use` tells whether a later node reads the node's reject output. `node_name` is how
// the run names the node ("Add total (xf.pyexpr / derive)"), empty when unknown: the errors the
// node's own expressions raise while the query runs carry it, because the query may be
// evaluated by a later node.
std::expected<std::string, std::string> build_node_sql(std::string_view component_id,
                                                       const Json& properties,
                                                       const NodeInputs& inputs,
                                                       const std::vector<Column>& declared,
                                                       bool reject_in_use,
                                                       std::string_view node_name = {});

// Whether build_node_sql has a builder for the component, so that it never answers with the
// preview refusal. The node compiler asks it to tell what this build can run.
bool has_node_sql_builder(std::string_view component_id);

}  // namespace sorbel
