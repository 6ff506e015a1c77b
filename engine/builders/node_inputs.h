#pragma once
// The inputs wired into a node and the relation names that travel between nodes: what the
// builders and the plan share about a node's ports.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// Input port name ("main", "lookup_1", "reject", ...) to the upstream relation names wired
// into it, in edge order.
using NodeInputs = std::map<std::string, std::vector<std::string>>;

// The relation a downstream node reads from `port` of a node whose relation is `relation`.
std::string port_relation_name(std::string_view relation, const std::optional<std::string>& port);
// First relation of the port named exactly "main".
std::optional<std::string> main_input_relation(const NodeInputs& inputs);
// Relations of "main" and every "main_*" port, ports in byte order, each port's list in order.
std::vector<std::string> main_input_relations(const NodeInputs& inputs);
// "{label} ({id}) is missing its 'main' input".
std::string missing_main_input_error(const PipelineNode& node);
// CREATE OR REPLACE VIEW "name" AS SELECT * FROM "relation"
std::string alias_view_sql(std::string_view name, std::string_view relation);
// An empty view with one text column named status.
std::string status_view_sql(std::string_view name, std::string_view status);
}  // namespace sorbel
