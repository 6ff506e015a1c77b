#pragma once
// Small predicates and step readers the plan builder and the catalog builder use while they
// check a pipeline and order its stages: components that keep saved state, the source alias
// and secret words of a stage, lexical paths, the edges that carry rows, ctl.setvar names,
// cached nodes and the columns an xf.sort reads.
//
// Each next_* step yields one item per call and advances a cursor owned by the caller; the
// collecting forms below them drive the step to the end. Node properties are read with the
// getters of engine/doc/node_props.h.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// True for components that keep a position between runs (incremental reads, change feeds,
// queues, windows, baselines and every HTTP API source).
bool keeps_saved_state(std::string_view component_id);

// "{label} ({component} / {id}): {message}", the form of every error a compiler reports for a
// node.
// What to add to a builder's "missing ... input" refusal: the ports the node's edges name that
// its component does not have (with the relations they carry), and the input ports it has, from
// the catalog. Empty when the catalog does not list the component's ports and every port is known.
std::string input_port_hint(std::string_view component_id, const std::map<std::string, std::vector<std::string>>& inputs);

// The input ports the catalog lists for `component_id` (each port's id and type: "main",
// "lookup"), in the catalog's order; none when the catalog has no such component (an installed
// external component, a placeholder).
struct CatalogInputPort {
  std::string id;
  std::string type;
};
std::optional<std::vector<CatalogInputPort>> catalog_input_ports(std::string_view component_id);

// Whether an edge's targetHandle names an input port of the component, as the builders read
// ports: a listed port; "main" (also an absent or empty handle) for a component with a port of
// the main type; any "main_{n}" for a component that lists numbered main ports (a set operation
// reads them all); any "lookup..." for a component with a port of the lookup type (the builders
// read the lookup family by its prefix); and a lookup for a SQL step (code.sql, code.sqltemplate),
// whose SQL reads each upstream by its name. A component the catalog does not list takes any port.
bool accepts_input_port(std::string_view component_id, std::string_view port);

std::string compile_error_text(const PipelineNode& node, std::string_view component_id,
                               std::string_view message);

// Replaces the whole word sorbel_src (not followed by a letter, digit or '_') by `replacement`,
// so that each node that attaches a source database does so under an alias of its own.
std::string rewrite_source_alias(std::string_view sql, std::string_view replacement);
// False when the name holds a secret (is_secret_field).
bool name_lacks_secret_word(std::string_view name);
// 1 to 63 characters, each a lower-case ASCII letter, digit or '_': the names PostgreSQL takes
// for replication slots.
bool is_slot_name(std::string_view text);

// "\" becomes "/", empty and "." segments go, ".." removes the last kept segment (nothing when
// none is kept); a leading "/" stays. Purely lexical.
std::string normalize_path(std::string_view path);

// Whether `path` is `directory` or lies below it (trailing "/" of the directory ignored); every
// path lies within the empty directory. Texts are compared as given.
bool path_is_within(std::string_view path, std::string_view directory);

// The next edge from `pos` whose connection type is absent (no data or an empty type) or one of
// main, lookup, reject, filter; null at the end. `pos` moves past the edge returned.
const PipelineEdge* next_data_edge(std::span<const PipelineEdge> edges, std::size_t& pos);
// The trimmed non-blank `name` of the next ctl.setvar node.
std::optional<std::string> next_setvar_name(std::span<const PipelineNode> nodes, std::size_t& pos);
// The id of the next node whose properties hold `cache` equal to JSON true.
std::optional<std::string> next_cached_node_id(std::span<const PipelineNode> nodes, std::size_t& pos);
// The next key (in key order) whose count is 0; `it` starts at counts.begin().
std::optional<std::string> next_zero_count_key(
    const std::map<std::string, std::uint64_t>& counts,
    std::map<std::string, std::uint64_t>::const_iterator& it);
// The next name that is in neither set.
std::optional<std::string> next_unlisted_name(std::span<const std::string> names, std::size_t& pos,
                                              const std::set<std::string>& first,
                                              const std::set<std::string>& second);
// The column of the next comma-separated piece of `text` that parses as a sort key; `pos` is a
// byte offset into the text and starts at 0.
std::optional<std::string> next_sort_column_of_text(std::string_view text, std::size_t& pos);
// The next sort column of a JSON array: a string item's parsed column, or an object item's
// `column` text; other items are skipped.
std::optional<std::string> next_sort_column_of_items(const Json& items, std::size_t& pos);

// Collecting forms.
std::vector<const PipelineEdge*> data_edges(std::span<const PipelineEdge> edges);
std::vector<std::string> cached_node_ids(std::span<const PipelineNode> nodes);
// The columns an xf.sort node's `orderBy` (text or array) reads, in key order.
std::vector<std::string> sort_columns(const Json& order_by);

}  // namespace sorbel
