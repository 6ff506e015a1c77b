#include "engine/import/job/queries.h"

#include <algorithm>
#include <charconv>

#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/graph/connection_edges.h"
#include "engine/import/graph/walks.h"

namespace sorbel {

std::vector<std::pair<std::string, std::string>> synchronize_links(const std::vector<TalendConnection>& connections) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TalendConnection& c : connections)
    if (connector_name_is(c, "SYNCHRONIZE")) out.emplace_back(c.source, c.target);
  return out;
}

std::vector<LabelledConnection> labelled_connections(const std::vector<TalendConnection>& connections) {
  std::vector<LabelledConnection> out;
  for (const TalendConnection& c : connections) {
    if (!c.label) continue;
    std::string_view label = trim_unicode(*c.label);
    if (!label.empty()) out.push_back({c.source, c.target, std::string(label)});
  }
  return out;
}

std::vector<SubjobOkEdge> subjob_ok_edges(const std::vector<PipelineEdge>& edges) {
  std::vector<SubjobOkEdge> out;
  for (std::size_t i = 0; i < edges.size(); ++i)
    if (edges[i].data && edges[i].data->connectionType == "on-subjob-ok")
      out.push_back({i, edges[i].source, edges[i].target});
  return out;
}

std::vector<std::string> members_without_row_edge_into(const std::set<std::string>& a,
                                                       const std::vector<PipelineEdge>& edges,
                                                       const std::set<std::string>& b) {
  std::set<std::string_view> feeding;  // sources of a row edge into b
  for (const PipelineEdge& e : edges)
    if (is_row_edge(e) && b.contains(e.target)) feeding.insert(e.source);
  std::vector<std::string> out;
  for (const std::string& id : a)
    if (!feeding.contains(id)) out.push_back(id);
  return out;
}

std::vector<std::string> names_without_listed_link(const std::vector<std::string>& l,
                                                   const std::vector<PipelineEdge>& edges,
                                                   const std::vector<std::string>& m) {
  const std::set<std::string_view> listed(m.begin(), m.end());
  std::set<std::string_view> linked;  // sources of an edge into m
  for (const PipelineEdge& e : edges)
    if (listed.contains(e.target)) linked.insert(e.source);
  std::vector<std::string> out;
  for (const std::string& id : l)
    if (!linked.contains(id)) out.push_back(id);
  return out;
}

std::vector<std::string> names_not_in(std::set<std::string> ids, const std::set<std::string>& s) {
  std::vector<std::string> out;
  for (auto it = ids.begin(); it != ids.end();) {
    auto node = ids.extract(it++);
    if (!s.contains(node.value())) out.push_back(std::move(node.value()));
  }
  return out;
}

std::vector<std::string> key_schema_columns(const std::vector<TalendTableRow>& rows) {
  std::vector<std::string> out;
  for (const TalendTableRow& row : rows) {
    auto key = row.find("KEY_ATTRIBUTE");
    auto column = row.find("SCHEMA_COLUMN");
    if (key == row.end() || column == row.end() || !iequals_ascii(key->second, "true")) continue;
    out.push_back(unquote_parameter(column->second));
  }
  return out;
}

std::optional<std::int64_t> whole_number_param(const TalendComponent& component, std::string_view name) {
  auto it = component.params.find(std::string(name));
  if (it == component.params.end()) return std::nullopt;
  const std::string text = unquote_parameter(it->second);
  std::string_view t = trim_view(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::optional<bool> flag_param(const TalendComponent& component, std::string_view name) {
  auto it = component.params.find(std::string(name));
  if (it == component.params.end()) return std::nullopt;
  const std::string text = unquote_parameter(it->second);
  if (iequals_ascii(text, "true")) return true;
  if (iequals_ascii(text, "false")) return false;
  return std::nullopt;
}

std::string unquote_parameter(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

}  // namespace sorbel
