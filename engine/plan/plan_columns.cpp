#include "engine/plan/plan_columns.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "engine/builders/builder_helpers.h"
#include "engine/base/sql_text.h"
#include "engine/readers/props.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"

namespace sorbel {
namespace {

const Json& node_props(const PipelineNode& node) {
  static const Json kNull;
  return node.data.properties ? node.data.properties->get() : kNull;
}

std::string component_of(const PipelineNode& node) {
  return node.data.componentId.value_or(std::string());
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

template <std::size_t N>
bool one_of(std::string_view id, const std::array<std::string_view, N>& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::unexpected<EngineError> node_error(const PipelineNode& node, std::string_view message) {
  return config_error(fmt::format("{} ({} / {}): {}", node.data.label, component_of(node), node.id,
                                  message));
}

// The column set of the relation a node reads through "main". A reject output carries the
// columns of the node it comes from; any relation that is not a node id (an alias, a case
// output) has no known set.
const ColumnSet* main_input_columns(const NodeInputs& inputs, const ColumnSets& sets) {
  auto relation = builders::main_input_relation(inputs);
  if (!relation) return nullptr;
  auto it = sets.find(reject_base_relation(*relation));
  if (it == sets.end() || !it->second) return nullptr;
  return &*it->second;
}

// ----- sort keys -----

// One code point of UTF-8 text at `i` (advancing `i`); malformed bytes read as themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = std::max<std::size_t>(utf8_sequence_length(c), 1);
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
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
  if (words.size() >= 3 && ascii_lower(words[words.size() - 2]) == "nulls") {
    std::string last = ascii_lower(words.back());
    if (last == "first" || last == "last") words.resize(words.size() - 2);
  }
  if (words.size() > 1) {
    std::string last = ascii_lower(words.back());
    if (last == "asc" || last == "desc") words.pop_back();
  }
  return fmt::format("{}", fmt::join(words, " "));
}

std::vector<std::string> sort_columns(const Json& props) {
  std::vector<std::string> out;
  const Json* order = member(props, "orderBy");
  if (order && order->is_string()) {
    std::string_view text = order->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = std::min(text.find(',', start), text.size());
      if (auto c = sort_key_column(text.substr(start, comma - start))) out.push_back(*c);
      start = comma + 1;
    }
  } else if (order && order->is_array()) {
    for (const Json& item : *order) {
      if (item.is_string()) {
        if (auto c = sort_key_column(item.get_ref<const std::string&>())) out.push_back(*c);
      } else if (auto c = string_member(item, "column")) {
        out.push_back(*c);
      }
    }
  }
  if (out.empty()) {
    if (auto c = string_member(props, "sortColumn")) out.push_back(*c);
  }
  return out;
}

// ----- names a transform reads from its main input -----

void add_list(std::vector<std::string>& out, const Json& props, std::string_view key) {
  for (auto& name : prop_text_list(props, key)) out.push_back(std::move(name));
}

void add_text(std::vector<std::string>& out, const Json& props, std::string_view key) {
  if (auto t = string_member(props, key)) out.push_back(*t);
}

// The "column" text of every element of the array `key`.
void add_element_columns(std::vector<std::string>& out, const Json* array) {
  if (!array || !array->is_array()) return;
  for (const Json& element : *array) add_text(out, element, "column");
}

void add_split(std::vector<std::string>& out, const Json& props, std::string_view key) {
  auto text = string_member(props, key);
  if (!text) return;
  std::string_view s = *text;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = std::min(s.find(',', start), s.size());
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

constexpr std::array<std::string_view, 12> kWindowFamily{
    "xf.window", "xf.rownum", "xf.rank",          "xf.denserank",  "xf.lead", "xf.lag",
    "xf.first",  "xf.last",   "xf.ntile",         "xf.rank.filter", "xf.cumulative", "xf.aggwin"};
constexpr std::array<std::string_view, 7> kJoins{"xf.join",       "xf.join.left",  "xf.join.right",
                                                 "xf.join.full",  "xf.join.cross", "xf.semi",
                                                 "xf.anti"};

// Every column name the component reads from its main input, in checking order; names are
// trimmed and blank ones skipped by the check itself.
std::vector<std::string> referenced_columns(std::string_view component, const Json& props) {
  std::vector<std::string> names;
  if (one_of(component, std::array<std::string_view, 5>{"xf.fill_forward", "xf.fill_backward",
                                                        "xf.fill_constant", "xf.url.parse",
                                                        "xf.ip.parse"})) {
    add_text(names, props, "column");
  } else if (component == "xf.cast") {
    const Json* casts = member(props, "casts");
    add_element_columns(names, casts ? casts : member(props, "columns"));
    add_text(names, props, "column");
  } else if (one_of(component, std::array<std::string_view, 5>{"xf.distinct", "xf.drop", "xf.keep",
                                                               "xf.unpivot", "xf.row_hash"})) {
    add_list(names, props, "columns");
  } else if (component == "xf.project") {
    add_list(names, props, "columns");
    add_list(names, props, "keep");
  } else if (component == "xf.sort") {
    names = sort_columns(props);
  } else if (component == "xf.rename") {
    for (auto& [from, to] : column_lineage_entry(props)) names.push_back(std::move(from));
  } else if (component == "xf.aggregate") {
    add_list(names, props, "groupBy");
    add_element_columns(names, member(props, "aggregateColumns"));
  } else if (component == "xf.pivot") {
    for (std::string_view key : {"column", "pivotColumn", "valueColumn", "valuesColumn"}) {
      add_text(names, props, key);
    }
    add_list(names, props, "groupBy");
  } else if (one_of(component,
                    std::array<std::string_view, 3>{"xf.cdc.scd1", "xf.cdc.scd2", "xf.cdc.compare"})) {
    add_list(names, props, "naturalKey");
    add_list(names, props, "compareColumns");
  } else if (one_of(component, kWindowFamily)) {
    add_list(names, props, "partitionBy");
    add_list(names, props, "orderBy");
    add_text(names, props, "column");
  } else if (one_of(component, kJoins)) {
    add_split(names, props, "leftKey");
  }
  return names;
}

// ----- column sets -----

constexpr std::array<std::string_view, 13> kPassThrough{
    "xf.filter",         "xf.distinct",   "xf.sort",          "xf.limit", "xf.topn",
    "xf.sample",         "xf.skip",       "xf.log",           "xf.fill_forward",
    "xf.fill_backward",  "xf.fill_constant", "xf.cast",       "xf.rank.filter"};

std::optional<ColumnSet> output_columns(const PipelineNode& node,
                                        const std::optional<ColumnSet>& input) {
  if (node.data.schema && !node.data.schema->empty()) {
    ColumnSet declared;
    for (const auto& column : *node.data.schema) declared.insert(column.name);
    return declared;
  }
  if (!node.data.componentId) return std::nullopt;
  const std::string& component = *node.data.componentId;
  const Json& props = node_props(node);
  bool has_props = node.data.properties.has_value();
  // Components that add columns (xf.uuid, xf.rownum, ...) land in "any other": unknown.
  if (one_of(component, kPassThrough)) return input;
  if (component == "xf.drop") {
    if (!input || !has_props) return input;
    ColumnSet out = *input;
    if (auto drop = prop_string_array(props, "columns")) {
      for (const auto& name : *drop) out.erase(name);
    }
    return out;
  }
  if (component == "xf.rename") {
    if (!input || !has_props) return input;
    ColumnSet out = *input;
    for (const auto& [from, to] : column_lineage_entry(props)) {
      out.erase(from);
      out.insert(to);
    }
    return out;
  }
  if (component == "xf.project") {
    if (!has_props) return std::nullopt;
    const Json* columns = member(props, "columns");
    auto list = prop_string_array(props, columns && columns->is_array() ? "columns" : "keep");
    if (!list || list->empty()) return std::nullopt;
    return ColumnSet(list->begin(), list->end());
  }
  return std::nullopt;
}

}  // namespace

// ----- shared helpers -----

std::string reject_base_relation(std::string_view relation) {
  constexpr std::string_view kSuffix = "__reject";
  if (relation.ends_with(kSuffix)) relation.remove_suffix(kSuffix.size());
  return std::string(relation);
}

std::optional<std::string> check_upstream_column(const ColumnSet& columns, std::string_view name) {
  std::string_view wanted = trim_view(name);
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
  if (columns.size() >= 16) list += ", ...";
  return fmt::format("column '{}' not found in upstream. Available columns: {}", wanted, list);
}

std::optional<std::string> check_column_property(const Json& props, const ColumnSet& columns) {
  auto column = string_member(props, "column");
  if (!column || trim_view(*column).empty()) return std::nullopt;
  return check_upstream_column(columns, *column);
}

std::optional<std::string> check_column_list_property(const Json& props, const ColumnSet& columns,
                                                      std::string_view key) {
  for (const auto& name : prop_text_list(props, key)) {
    if (auto error = check_upstream_column(columns, name)) return error;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> column_lineage_entry(const Json& props) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json* taken = member(props, "renames");
  if (!taken) taken = member(props, "columns");
  if (taken && taken->is_array()) {
    for (const Json& element : *taken) {
      const Json* from = member(element, "from");
      if (!from) from = member(element, "source");
      const Json* to = member(element, "to");
      if (!to) to = member(element, "target");
      if (!from || !to || !from->is_string() || !to->is_string()) continue;
      const auto& f = from->get_ref<const std::string&>();
      const auto& t = to->get_ref<const std::string&>();
      if (!f.empty() && !t.empty()) pairs.emplace_back(f, t);
    }
  }
  if (!pairs.empty()) return pairs;
  const Json* mapping = member(props, "mapping");
  if (mapping && mapping->is_array()) {
    for (const Json& element : *mapping) {
      auto key = string_member(element, "key");
      auto value = string_member(element, "value");
      if (key && value && !key->empty() && !value->empty()) pairs.emplace_back(*key, *value);
    }
  }
  return pairs;
}

// ----- the plan steps -----

ColumnSets infer_column_sets(const std::vector<std::string>& run_order, const PlanNodeIndex& nodes,
                             const std::map<std::string, NodeInputs>& inputs) {
  ColumnSets sets;
  static const NodeInputs kNoInputs;
  for (const auto& id : run_order) {
    auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    auto in = inputs.find(id);
    const ColumnSet* input = main_input_columns(in == inputs.end() ? kNoInputs : in->second, sets);
    sets[id] = output_columns(*node->second, input ? std::optional<ColumnSet>(*input) : std::nullopt);
  }
  return sets;
}

Result<void> check_contracts(const std::vector<std::string>& run_order, const PlanNodeIndex& nodes,
                             const std::vector<const PipelineEdge*>& data_edges,
                             const ColumnSets& column_sets) {
  std::map<std::string, std::set<std::string>> pii_sets;
  for (const auto& id : run_order) {
    auto found = nodes.find(id);
    if (found == nodes.end()) continue;
    const PipelineNode& node = *found->second;
    if (node.data.disabled.value_or(false)) continue;
    const Json* props = node.data.properties ? &node.data.properties->get() : nullptr;
    const std::string component = component_of(node);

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
    for (const auto* edge : data_edges) {
      if (edge->target != id) continue;
      if (auto up = pii_sets.find(edge->source); up != pii_sets.end()) {
        pii.insert(up->second.begin(), up->second.end());
      }
    }
    // A rename carries personal data on under the new name; without this the renamed column
    // would fall out of the set below and reach a sink unchecked.
    if (component == "xf.rename") {
      for (const auto& [from, to] : column_lineage_entry(node_props(node))) {
        if (pii.erase(from)) pii.insert(to);
      }
    }
    if (produced) {
      std::erase_if(pii, [&](const std::string& name) { return !produced->contains(name); });
    }
    if (component == "qa.mask") {
      const Json& p = node_props(node);
      if (const Json* masks = member(p, "masks"); masks && masks->is_array()) {
        for (const Json& mask : *masks) {
          if (auto column = string_member(mask, "column")) pii.erase(*column);
        }
      }
      if (auto column = string_member(p, "column")) pii.erase(*column);
    }
    for (auto& name : contracts_list(props, "pii")) pii.insert(std::move(name));

    if (component.starts_with("snk.") && !pii.empty()) {
      const Json* contracts = props ? member(*props, "contracts") : nullptr;
      const Json* allow = contracts ? member(*contracts, "allowPii") : nullptr;
      if (!(allow && allow->is_boolean() && allow->get<bool>())) {
        return node_error(node, fmt::format(
                                    "column(s) [{}] tagged PII reach this sink without masking. "
                                    "Add a qa.mask upstream, or set contracts.allowPii=true to "
                                    "allow it.",
                                    fmt::join(pii, ", ")));
      }
    }
    pii_sets[id] = std::move(pii);
  }
  return {};
}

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

Result<void> check_input_ports(const PipelineNode& node, const NodeInputs& inputs) {
  const std::string component = component_of(node);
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
