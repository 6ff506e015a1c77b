/*
 * Works out which columns each node yields and checks column names, contracts and input wiring
 * against that. infer_column_sets goes through the nodes in run order and derives each set from
 * the set of the node's main input; check_contracts and check_column_references then read the
 * finished sets. What a component reads and what it yields come from tables that map its id to a
 * small function. An unknown set switches off the checks that need it instead of failing them.
 * Each check stops at the first problem and returns it as a config error that names the node.
 */
#include "engine/plan/plan_columns.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <nlohmann/json.hpp>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/columns/lineage.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {
namespace {

template <std::size_t N>
bool one_of(std::string_view id, const std::array<std::string_view, N>& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Puts the node's display name in front, so every error of the checks below tells which node to
// look at.
std::unexpected<EngineError> node_error(const PipelineNode& node, std::string_view message) {
  return config_error(fmt::format("{}: {}", node_display_name(node.data.label, component_of(node), node.id), message));
}

// The column set of the relation a node reads through "main". A reject output carries the
// columns of the node it comes from; any relation that is not a node id (an alias, a case
// output) has no known set.
const ColumnSet* main_input_columns(const NodeInputs& inputs, const ColumnSets& sets) {
  auto relation = builders::main_input_relation(inputs);
  if (!relation) return nullptr;
  auto it = sets.find(reject_base_relation(*relation));
  // Null means "unknown", which callers must keep apart from a known set that is empty.
  if (it == sets.end() || !it->second) return nullptr;
  // Points into `sets` and is valid only while that entry stays; infer_column_sets copies the set
  // before using it as input.
  return &*it->second;
}

// ----- sort keys -----

// One code point of UTF-8 text at `i` (advancing `i`); malformed bytes read as themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // At least one byte is taken, so that a caller's loop always moves forward.
  std::size_t n = std::max<std::size_t>(utf8_sequence_length(c), 1);
  // A sequence cut off by the end of the text is read as one single byte, which keeps the loop
  // below inside the text.
  if (i + n > s.size()) n = 1;
  // The lead byte gives its low bits and each following byte adds six more: C3 A9 starts as 3, and
  // 3 shifted by 6 with 29 hex added gives E9.
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

// The words are views into `text`, which must outlive them. Leading, trailing and repeated blanks
// yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    // The start of the character is kept because next_code_point moves `i` past it; a word has to
    // end before the blank, not after it.
    std::size_t at = i;
    bool space = is_unicode_space(next_code_point(text, i));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The column of one sort key text: words, less a trailing "nulls first|last" (three words or
// more) and a trailing "asc|desc" (when a word would remain), joined by single blanks.
std::optional<std::string> sort_key_column(std::string_view key) {
  auto words = split_words(key);
  if (words.empty()) return std::nullopt;
  // The nulls part goes first because it stands after the direction: "amount desc nulls last"
  // becomes "amount desc" here and "amount" below. The two words "nulls first" alone stay as a
  // column name.
  if (words.size() >= 3 && ascii_lower(words[words.size() - 2]) == "nulls") {
    std::string last = ascii_lower(words.back());
    if (last == "first" || last == "last") words.resize(words.size() - 2);
  }
  // A lone word is kept, so a column that is itself called "desc" can be sorted by.
  if (words.size() > 1) {
    std::string last = ascii_lower(words.back());
    if (last == "asc" || last == "desc") words.pop_back();
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// "orderBy" may be one text with commas, or an array of texts and objects with a "column". For "a
// desc, b" the result is a and b.
std::vector<std::string> sort_columns(const Json& props) {
  std::vector<std::string> out;
  const Json* order = find_prop(props, "orderBy");
  if (order && order->is_string()) {
    std::string_view text = order->get_ref<const std::string&>();
    std::size_t start = 0;
    // The bound includes the size so that the piece after the last comma is read; `start` then
    // becomes size + 1 and ends the loop. Blank pieces give no column.
    while (start <= text.size()) {
      std::size_t comma = std::min(text.find(',', start), text.size());
      if (auto c = sort_key_column(text.substr(start, comma - start))) out.push_back(*c);
      start = comma + 1;
    }
  } else if (order && order->is_array()) {
    for (const Json& item : *order) {
      if (item.is_string()) {
        // A text inside the array is one whole key and is not split at commas.
        if (auto c = sort_key_column(item.get_ref<const std::string&>())) out.push_back(*c);
      } else if (auto c = json_get_string(item, "column")) {
        out.push_back(*c);
      }
    }
  }
  // "sortColumn" counts only when "orderBy" gave no column at all.
  if (out.empty()) {
    if (auto c = json_get_string(props, "sortColumn")) out.push_back(*c);
  }
  return out;
}

// ----- names a transform reads from its main input -----

void add_list(std::vector<std::string>& out, const Json& props, std::string_view key) {
  for (auto& name : prop_text_list(props, key)) out.push_back(std::move(name));
}

void add_text(std::vector<std::string>& out, const Json& props, std::string_view key) {
  if (auto t = json_get_string(props, key)) out.push_back(*t);
}

// The "column" text of every element of the array `key`.
void add_element_columns(std::vector<std::string>& out, const Json* array) {
  // Accepts null, so callers can pass the result of find_prop without a test of their own.
  if (!array || !array->is_array()) return;
  for (const Json& element : *array) add_text(out, element, "column");
}

// Pieces keep their blanks, so "id, region" gives "id" and " region"; check_upstream_column trims
// them later.
void add_split(std::vector<std::string>& out, const Json& props, std::string_view key) {
  auto text = json_get_string(props, key);
  if (!text) return;
  std::string_view s = *text;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = std::min(s.find(',', start), s.size());
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// The names one component reads, appended to `names`.
using ReadColumnsFn = void (*)(std::vector<std::string>& names, const Json& props);

// Ties a component id to the function that lists its reads. To have a further component checked,
// add a row to one of the tables below.
struct ReadColumnsEntry {
  std::string_view id;
  ReadColumnsFn read;
};

void read_column(std::vector<std::string>& names, const Json& props) { add_text(names, props, "column"); }

void read_cast_columns(std::vector<std::string>& names, const Json& props) {
  // As the builder reads the list: the array or the text holding it (a list it refuses fails
  // that build).
  auto casts = prop_record_list_forms(props, find_prop(props, "casts") != nullptr ? "casts" : "columns");
  if (casts && *casts)
    for (const Json& element : **casts) add_text(names, element, "column");
  // The single "column" is read in addition to the list, not only in its absence.
  add_text(names, props, "column");
}

void read_column_list(std::vector<std::string>& names, const Json& props) { add_list(names, props, "columns"); }

void read_project_columns(std::vector<std::string>& names, const Json& props) {
  add_list(names, props, "columns");
  add_list(names, props, "keep");
}

// Replaces the list instead of appending to it, which loses nothing because referenced_columns
// passes an empty one.
void read_sort_columns(std::vector<std::string>& names, const Json& props) { names = sort_columns(props); }

void read_rename_columns(std::vector<std::string>& names, const Json& props) {
  // Only the old names are looked up upstream; the new ones do not exist there yet.
  for (auto& [from, to] : column_lineage_entry(props)) names.push_back(std::move(from));
}

void read_aggregate_columns(std::vector<std::string>& names, const Json& props) {
  add_list(names, props, "groupBy");
  add_element_columns(names, find_prop(props, "aggregateColumns"));
}

void read_pivot_columns(std::vector<std::string>& names, const Json& props) {
  // All four keys are tried, and one that is absent adds nothing.
  for (std::string_view key : {"column", "pivotColumn", "valueColumn", "valuesColumn"}) {
    add_text(names, props, key);
  }
  add_list(names, props, "groupBy");
}

void read_change_keys(std::vector<std::string>& names, const Json& props) {
  add_list(names, props, "naturalKey");
  add_list(names, props, "compareColumns");
}

void read_window_columns(std::vector<std::string>& names, const Json& props) {
  add_list(names, props, "partitionBy");
  add_list(names, props, "orderBy");
  add_text(names, props, "column");
}

// "leftKey" may hold several names separated by commas.
void read_join_keys(std::vector<std::string>& names, const Json& props) { add_split(names, props, "leftKey"); }

// Column transforms: each names its columns in its own keys.
constexpr ReadColumnsEntry kTransformReads[] = {
    {"xf.fill_forward", read_column},
    {"xf.fill_backward", read_column},
    {"xf.fill_constant", read_column},
    {"xf.url.parse", read_column},
    {"xf.ip.parse", read_column},
    {"xf.cast", read_cast_columns},
    {"xf.distinct", read_column_list},
    {"xf.drop", read_column_list},
    {"xf.keep", read_column_list},
    {"xf.unpivot", read_column_list},
    {"xf.row_hash", read_column_list},
    {"xf.project", read_project_columns},
    {"xf.sort", read_sort_columns},
    {"xf.rename", read_rename_columns},
    {"xf.aggregate", read_aggregate_columns},
    {"xf.pivot", read_pivot_columns},
};

// Change comparison: the natural key and the compared columns.
constexpr ReadColumnsEntry kChangeReads[] = {
    {"xf.cdc.scd1", read_change_keys},
    {"xf.cdc.scd2", read_change_keys},
    {"xf.cdc.compare", read_change_keys},
};

// Windows: partition and order columns, then the column they compute over.
constexpr ReadColumnsEntry kWindowReads[] = {
    {"xf.window", read_window_columns},     {"xf.rownum", read_window_columns},
    {"xf.rank", read_window_columns},       {"xf.denserank", read_window_columns},
    {"xf.lead", read_window_columns},       {"xf.lag", read_window_columns},
    {"xf.first", read_window_columns},      {"xf.last", read_window_columns},
    {"xf.ntile", read_window_columns},      {"xf.rank.filter", read_window_columns},
    {"xf.cumulative", read_window_columns}, {"xf.aggwin", read_window_columns},
};

// Joins: only the main side's key columns are in the main input.
constexpr ReadColumnsEntry kJoinReads[] = {
    {"xf.join", read_join_keys},      {"xf.join.left", read_join_keys},  {"xf.join.right", read_join_keys},
    {"xf.join.full", read_join_keys}, {"xf.join.cross", read_join_keys}, {"xf.semi", read_join_keys},
    {"xf.anti", read_join_keys},
};

// Every column name the component reads from its main input, in checking order; names are
// trimmed and blank ones skipped by the check itself.
std::vector<std::string> referenced_columns(std::string_view component, const Json& props) {
  // An id found in none of the tables gives an empty list, so check_column_references passes that
  // node without checking a name.
  std::vector<std::string> names;
  for (std::span<const ReadColumnsEntry> family :
       {std::span<const ReadColumnsEntry>(kTransformReads), std::span<const ReadColumnsEntry>(kChangeReads),
        std::span<const ReadColumnsEntry>(kWindowReads), std::span<const ReadColumnsEntry>(kJoinReads)}) {
    for (const ReadColumnsEntry& entry : family) {
      if (entry.id != component) continue;
      entry.read(names, props);
      // The first matching row decides, so an id belongs in one table only.
      return names;
    }
  }
  return names;
}

// ----- column sets -----

// The output set of one component from its input set; `has_props` is false for a node without
// a properties object.
using OutputColumnsFn = std::optional<ColumnSet> (*)(const Json& props, bool has_props,
                                                     const std::optional<ColumnSet>& input);

struct OutputColumnsEntry {
  std::string_view id;
  OutputColumnsFn output;
};

// An unknown input stays unknown on the way through.
std::optional<ColumnSet> pass_through_columns(const Json&, bool, const std::optional<ColumnSet>& input) {
  return input;
}

std::optional<ColumnSet> drop_output_columns(const Json& props, bool has_props,
                                             const std::optional<ColumnSet>& input) {
  // Without a known input nothing can be taken away, so the set stays unknown rather than becoming
  // empty.
  if (!input || !has_props) return input;
  ColumnSet out = *input;
  if (auto drop = prop_list_forms(props, "columns")) {
    // Names must match exactly; one that is not in the set is ignored here.
    for (const auto& name : *drop) out.erase(name);
  }
  return out;
}

std::optional<ColumnSet> rename_output_columns(const Json& props, bool has_props,
                                               const std::optional<ColumnSet>& input) {
  if (!input || !has_props) return input;
  ColumnSet out = *input;
  // With the set {a, b} and the rename of a to x, the result is {b, x}.
  for (const auto& [from, to] : column_lineage_entry(props)) {
    out.erase(from);
    out.insert(to);
  }
  return out;
}

// The input set is not used: the listed names alone fix the output, so a projection makes the
// columns known again after a node whose set was unknown.
std::optional<ColumnSet> project_output_columns(const Json& props, bool has_props,
                                                const std::optional<ColumnSet>&) {
  if (!has_props) return std::nullopt;
  // As the projection's builder reads them: "columns" in any list form, else "keep".
  auto list = prop_list_forms(props, "columns");
  if (!list) list = prop_list_forms(props, "keep");
  // An empty list counts as unknown, since a known empty set would make every later column check
  // fail.
  if (!list || list->empty()) return std::nullopt;
  return ColumnSet(list->begin(), list->end());
}

// Components whose output columns follow from their input; components that add columns
// (xf.uuid, xf.rownum, ...) are not here: their set is unknown.
constexpr OutputColumnsEntry kOutputColumns[] = {
    {"xf.filter", pass_through_columns},
    {"xf.distinct", pass_through_columns},
    {"xf.sort", pass_through_columns},
    {"xf.limit", pass_through_columns},
    {"xf.topn", pass_through_columns},
    {"xf.sample", pass_through_columns},
    {"xf.skip", pass_through_columns},
    {"xf.log", pass_through_columns},
    {"xf.fill_forward", pass_through_columns},
    {"xf.fill_backward", pass_through_columns},
    {"xf.fill_constant", pass_through_columns},
    {"xf.cast", pass_through_columns},
    {"xf.rank.filter", pass_through_columns},
    {"xf.drop", drop_output_columns},
    {"xf.rename", rename_output_columns},
    {"xf.project", project_output_columns},
};

std::optional<ColumnSet> output_columns(const PipelineNode& node,
                                        const std::optional<ColumnSet>& input) {
  // A declared schema wins over whatever the component would yield. An empty one counts as not
  // declared.
  if (node.data.schema && !node.data.schema->empty()) {
    ColumnSet declared;
    for (const auto& column : *node.data.schema) declared.insert(column.name);
    return declared;
  }
  if (!node.data.componentId) return std::nullopt;
  const std::string& component = *node.data.componentId;
  const Json& props = node_props(node);
  // Kept apart from `props` so that the output functions can tell a node without properties from
  // one whose properties lack a key.
  bool has_props = node.data.properties.has_value();
  for (const OutputColumnsEntry& entry : kOutputColumns)
    if (entry.id == component) return entry.output(props, has_props, input);
  // From here down the chain, column checks are skipped until a declared schema or a projection
  // gives a known set again.
  return std::nullopt;
}

}  // namespace

// ----- shared helpers -----

std::string reject_base_relation(std::string_view relation) {
  // One suffix at most is removed: "orders__reject" becomes "orders", and other names come back
  // unchanged.
  constexpr std::string_view kSuffix = "__reject";
  if (relation.ends_with(kSuffix)) relation.remove_suffix(kSuffix.size());
  return std::string(relation);
}

// Returns the error text, or nullopt when the name is fine. The match is exact apart from outer
// blanks; a name that differs only in ASCII case is still an error, but one that suggests the
// right spelling.
std::optional<std::string> check_upstream_column(const ColumnSet& columns, std::string_view name) {
  std::string_view wanted = trim_view(name);
  // Blank names pass, which lets the callers hand over split or optional texts as they are.
  if (wanted.empty() || columns.contains(std::string(wanted))) return std::nullopt;
  std::string folded = ascii_lower(wanted);
  // The set iterates in byte order, so the same near miss is named on every run.
  for (const auto& column : columns) {
    if (ascii_lower(column) == folded) {
      return fmt::format("column '{}' not found in upstream (did you mean '{}'?)", wanted, column);
    }
  }
  std::vector<std::string_view> shown;
  for (const auto& column : columns) {
    if (shown.size() == 15) break;
    shown.push_back(column);
  }
  std::string list = fmt::format("{}", fmt::join(shown, ", "));
  // The dots appear only when something was left out: 15 columns are all listed, while 16 show the
  // first 15 and then the dots.
  if (columns.size() >= 16) list += ", ...";
  return fmt::format("column '{}' not found in upstream. Available columns: {}", wanted, list);
}

std::optional<std::string> check_column_property(const Json& props, const ColumnSet& columns) {
  auto column = json_get_string(props, "column");
  if (!column || trim_view(*column).empty()) return std::nullopt;
  return check_upstream_column(columns, *column);
}

std::optional<std::string> check_column_list_property(const Json& props, const ColumnSet& columns,
                                                      std::string_view key) {
  // Names are tested in list order, and the first one that is missing gives the error.
  for (const auto& name : prop_text_list(props, key)) {
    if (auto error = check_upstream_column(columns, name)) return error;
  }
  return std::nullopt;
}

// ----- the plan steps -----

ColumnSets infer_column_sets(const std::vector<std::string>& run_order, const PlanNodeIndex& nodes,
                             const std::map<std::string, NodeInputs>& inputs) {
  // Filled while walking, so `run_order` must have dependencies first: a node visited before its
  // main input would find no set for it.
  ColumnSets sets;
  // A lasting empty object, so that the choice below can bind a reference for nodes without
  // inputs.
  static const NodeInputs kNoInputs;
  for (const auto& id : run_order) {
    auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    auto in = inputs.find(id);
    const ColumnSet* input = main_input_columns(in == inputs.end() ? kNoInputs : in->second, sets);
    // An unknown result is stored too, as nullopt, and main_input_columns treats it the same as a
    // missing entry.
    sets[id] = output_columns(*node->second, input ? std::optional<ColumnSet>(*input) : std::nullopt);
  }
  return sets;
}

// Checks each node's required columns and follows personal data tags down the graph to the sinks.
// A node's tags are built from its sources' finished tags, so this also relies on dependencies
// coming first in `run_order`.
Result<void> check_contracts(const std::vector<std::string>& run_order, const PlanNodeIndex& nodes,
                             const std::vector<const PipelineEdge*>& data_edges,
                             const ColumnSets& column_sets) {
  std::map<std::string, std::set<std::string>> pii_sets;
  // The data edges into each node, in edge order: one pass instead of a scan per node.
  std::unordered_map<std::string_view, std::vector<const PipelineEdge*>> edges_into;
  // The keys are views into the edges' own text, so the edges must outlive this map.
  for (const auto* edge : data_edges) edges_into[edge->target].push_back(edge);
  static const std::vector<const PipelineEdge*> kNoEdges;
  for (const auto& id : run_order) {
    auto found = nodes.find(id);
    if (found == nodes.end()) continue;
    const PipelineNode& node = *found->second;
    if (node.data.disabled.value_or(false)) continue;
    const Json* props = node.data.properties ? &node.data.properties->get() : nullptr;
    const std::string component = component_of(node);

    // Stays null when the set is unknown; the requireColumns test and the narrowing of the tags
    // are then both skipped.
    const ColumnSet* produced = nullptr;
    if (auto it = column_sets.find(id); it != column_sets.end() && it->second) produced = &*it->second;

    if (produced) {
      for (const auto& name : contracts_list(props, "requireColumns")) {
        if (!produced->contains(name)) {
          return node_error(node, fmt::format(
                                      "contract requireColumns lists '{}', which this node does "
                                      "not produce",
                                      name));
        }
      }
    }

    std::set<std::string> pii;
    auto incoming = edges_into.find(id);
    // Tags come in through every data edge, not just "main", so a tagged lookup column counts as
    // well.
    for (const auto* edge : incoming == edges_into.end() ? kNoEdges : incoming->second) {
      if (auto up = pii_sets.find(edge->source); up != pii_sets.end()) {
        pii.insert(up->second.begin(), up->second.end());
      }
    }
    // A rename carries personal data on under the new name; without this the renamed column
    // would fall out of the set below and reach a sink unchecked.
    if (component == "xf.rename") {
      for (const auto& [from, to] : column_lineage_entry(node_props(node))) {
        // erase returns 1 only when the old name was tagged: {email} with email renamed to contact
        // becomes {contact}, while renaming an untagged column adds nothing.
        if (pii.erase(from)) pii.insert(to);
      }
    }
    // A tag whose column the node no longer yields ends here. When the set is unknown all tags are
    // kept, so a sink further down may be refused rather than passed over.
    if (produced) {
      std::erase_if(pii, [&](const std::string& name) { return !produced->contains(name); });
    }
    // Masking removes the tag. The single "column" is used only when "masks" gives no entries.
    if (component == "qa.mask") {
      const Json& p = node_props(node);
      // As the node's builder reads the list: a list it refuses fails that build.
      auto masks = prop_record_list_forms(p, "masks");
      if (masks && *masks && !(*masks)->empty()) {
        for (const Json& mask : **masks)
          if (auto column = prop_unicode_trimmed_text(mask, "column")) pii.erase(*column);
      } else if (auto column = prop_unicode_trimmed_text(p, "column")) {
        pii.erase(*column);
      }
    }
    // The node's own tags come after the mask and the narrowing, so neither step can remove them;
    // they also count in the sink test that follows.
    for (auto& name : contracts_list(props, "pii")) pii.insert(std::move(name));

    if (component.starts_with("snk.") && !pii.empty()) {
      const Json* contracts = props ? find_prop(*props, "contracts") : nullptr;
      const Json* allow = contracts ? find_prop(*contracts, "allowPii") : nullptr;
      // Only the boolean true lifts the block; a missing value or the text "true" does not.
      if (!(allow && allow->is_boolean() && allow->get<bool>())) {
        return node_error(node, fmt::format(
                                    "column(s) [{}] tagged PII reach this sink without masking. "
                                    "Add a qa.mask upstream, or set contracts.allowPii=true to "
                                    "allow it.",
                                    fmt::join(pii, ", ")));
      }
    }
    // Stored last, because the move empties `pii` and the sink test above still needs it.
    pii_sets[id] = std::move(pii);
  }
  return {};
}

// Tests the names from referenced_columns against the main input only. A node without properties,
// or with an unknown input set, passes.
Result<void> check_column_references(const PipelineNode& node, const NodeInputs& inputs,
                                     const ColumnSets& column_sets) {
  if (!node.data.properties) return {};
  const ColumnSet* upstream = main_input_columns(inputs, column_sets);
  if (!upstream) return {};
  for (const auto& name : referenced_columns(component_of(node), node_props(node))) {
    if (auto error = check_upstream_column(*upstream, name)) return node_error(node, *error);
  }
  return {};
}

// Refuses wiring in which a node would read just one of several inputs. A port with nothing wired
// to it passes here.
Result<void> check_input_ports(const PipelineNode& node, const NodeInputs& inputs) {
  const std::string component = component_of(node);
  // These components take several relations on "main", so the first test does not apply to them.
  static constexpr std::array<std::string_view, 5> kManyMain{"xf.union", "xf.unionall",
                                                             "xf.intersect", "xf.except", "xf.dbt"};
  if (!one_of(component, kManyMain)) {
    if (auto main = inputs.find("main"); main != inputs.end() && main->second.size() > 1) {
      return node_error(node, fmt::format(
                                  "{} inputs are wired into this node's single input port, but "
                                  "only one is read - the rest would be silently dropped. Insert a "
                                  "Union to merge upstreams, or use a Join/Diff lookup port.",
                                  main->second.size()));
    }
  }
  if (component != "xf.map") {
    std::size_t lookups = 0;
    for (const auto& [port, relations] : inputs) {
      // Counts over all ports whose name starts with "lookup": one relation on "lookup" and one on
      // "lookup2" make 2 and are refused.
      if (port.starts_with("lookup")) lookups += relations.size();
    }
    if (lookups > 1) {
      return node_error(node, fmt::format(
                                  "{} inputs are wired into this node's lookup port, but only one "
                                  "is read - the rest would be silently dropped. Union them "
                                  "first, or use a Map node for multiple lookups.",
                                  lookups));
    }
  }
  return {};
}

}  // namespace sorbel
