#pragma once
// Read-only queries over a parsed job and over the nodes and edges being built from it. Each
// walks one list once, in list order, and returns the items that match.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// (source, target) of every SYNCHRONIZE connection (ASCII case ignored).
std::vector<std::pair<std::string, std::string>> synchronize_links(const std::vector<TalendConnection>& connections);

struct LabelledConnection {
  std::string source;
  std::string target;
  std::string label;  // trimmed
};

// Every connection whose label is not blank, with the label trimmed.
std::vector<LabelledConnection> labelled_connections(const std::vector<TalendConnection>& connections);

struct SubjobOkEdge {
  std::size_t position = 0;  // in the edge list, from 0
  std::string source;
  std::string target;
};

// Every edge whose kind is exactly "on-subjob-ok"; edges without data are passed over.
std::vector<SubjobOkEdge> subjob_ok_edges(const std::vector<PipelineEdge>& edges);

// The ids of `a` (in set order) from which no row edge leads to a node of `b`.
std::vector<std::string> members_without_row_edge_into(const std::set<std::string>& a,
                                                       const std::vector<PipelineEdge>& edges,
                                                       const std::set<std::string>& b);

// The ids of `l` none of whose successors (link_successors) is in `m`.
std::vector<std::string> names_without_listed_link(const std::vector<std::string>& l,
                                                   const std::vector<PipelineEdge>& edges,
                                                   const std::vector<std::string>& m);

// The ids of `ids` (in set order) that are not in `s`.
std::vector<std::string> names_not_in(std::set<std::string> ids, const std::set<std::string>& s);

// The SCHEMA_COLUMN value, unquoted, of every row of a parameter table (such as UNIQUE_KEY)
// whose KEY_ATTRIBUTE is "true" (ASCII case ignored) and which has a SCHEMA_COLUMN.
std::vector<std::string> key_schema_columns(const std::vector<TalendTableRow>& rows);

// The parameter `name` of `component` unquoted, trimmed and read as a signed 64-bit decimal;
// nothing when the parameter is absent or is no such number.
std::optional<std::int64_t> whole_number_param(const TalendComponent& component, std::string_view name);

// The check box `name` of `component`: true or false for a value that unquoted is "true" or
// "false" (ASCII case ignored), nothing when the parameter is absent or holds anything else
// (a context reference, say).
std::optional<bool> flag_param(const TalendComponent& component, std::string_view name);

// True only when the check box `name` is set.
inline bool flag_is_set(const TalendComponent& component, std::string_view name) {
  return flag_param(component, name).value_or(false);
}

// The text trimmed, then without one pair of enclosing double quotes when it is longer than
// one character and starts and ends with one. A lone quote stays.
std::string unquote_parameter(std::string_view text);

}  // namespace sorbel
