#pragma once
// Walks over an imported job's edges, the compound id of nodes copied out of another, and the
// reader of inline-row tables: small operations that several steps of the import share. Each
// is a pure function of its arguments.

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The targets of the edges whose source is `name`, in edge order, duplicates kept.
std::vector<std::string> link_successors(std::string_view name, const std::vector<PipelineEdge>& edges);

// `start` and every node reached from it along edges (source to target). A cycle ends the walk.
std::set<std::string> reachable_from(std::string_view start, const std::vector<PipelineEdge>& edges);

// True when `a` is `b`, or `a` is reached from `b`.
bool is_reachable(const std::vector<PipelineEdge>& edges, std::string_view a, std::string_view b);

// For every connection whose connector name is ITERATE (ASCII case ignored): the nodes reached
// from its target without passing through its source; the union over all such connections. A
// connection's source is in the set only when another connection's walk reaches it.
std::set<std::string> iterate_body_set(const std::vector<PipelineEdge>& edges,
                                       const std::vector<TalendConnection>& connections);

// "{outer}__{inner}": the id of a node copied out of a joblet into the job using it, and the
// name form of loop-body jobs.
std::string prefixed_node_id(std::string_view outer, std::string_view inner);

// (SCHEMA_COLUMN, VALUE) of every row of the named TABLE parameters, tables in the given order
// and rows in file order; a row without both entries is skipped.
std::vector<std::pair<std::string, std::string>> inline_table_rows(const TalendComponent& component,
                                                                   std::initializer_list<std::string_view> tables);

}  // namespace sorbel
