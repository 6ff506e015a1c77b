#pragma once
// A job's connections as pipeline edges. A legacy connection says what it means by its
// connector name (rows, an iteration, a trigger); an edge says it by its kind
// (EdgeData.connectionType) and its ports.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The edge kind of a connector name (ASCII case ignored; absent counts as empty): "iterate",
// "run-if", "on-subjob-ok" (SUBJOB_OK, PARALLELIZE, SYNCHRONIZE), "on-subjob-error",
// "on-component-ok", "on-component-error", and "main" for every row flow and unknown name.
std::string edge_kind_for_connector(const std::optional<std::string>& connector_name);

// One edge per connection whose two ends are both in `node_names`, in connection order. The
// edge at connection position n (from 0) is "e{n+1}", so skipped connections leave gaps. Its
// target handle is `handles[n]` when present, else "main"; a connector name that is not one of
// the standard words (a reject, a named output) is kept as the edge label.
std::vector<PipelineEdge> connections_to_edges(const std::vector<TalendConnection>& connections,
                                               const std::set<std::string>& node_names,
                                               const std::map<std::size_t, std::string>& handles);

// Routes the row connections that carry a component's other rows instead of its output: a
// connector named REJECT, FILTER or DUPLICATE (ASCII case ignored), which connections_to_edges
// keeps as the edge label. Where the source's component has an output for those rows, the edge
// leaves that port: a uniqueness check's DUPLICATE flow leaves "reject" through an added
// xf.dropcol node "{source}__duplicates", which removes the columns the reject port adds (the
// job's flow holds the input's columns only); a delimited file's REJECT flow leaves "reject"
// when the node reads a typed column, with a finding on the columns its rejected rows carry.
// Every other such edge is removed with a finding naming the flow and its target, so that no
// target is fed the component's main rows in their place. Edges from placeholder nodes stay as
// they are: the node is replaced by hand.
void route_secondary_flows(std::vector<PipelineNode>& nodes, std::vector<PipelineEdge>& edges,
                           std::vector<ImportIssue>& issues);

// True when the connection has a connector name equal to `name` but for ASCII case.
bool connector_name_is(const TalendConnection& connection, std::string_view name);

// True when the edge carries rows: its kind is "main", "lookup" or begins with "lookup".
bool is_row_edge(const PipelineEdge& edge);

}  // namespace sorbel
