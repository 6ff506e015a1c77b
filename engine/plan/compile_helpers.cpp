/*
 * Answers small questions about nodes, edges, paths, ports and SQL text for code that compiles a
 * pipeline. Each next_* function scans from the caller's cursor, moves it past what it looked at,
 * skips what does not fit and returns an empty result at the end; data_edges, cached_node_ids and
 * sort_columns repeat such a step until then. Progress lives only in those cursors, so a new scan
 * needs a fresh one. The port functions rest on catalog_input_ports, which searches the shared
 * catalog on every call.
 */
#include "engine/plan/compile_helpers.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/relational/builders.h"
#include "engine/builders/relational/helpers.h"
#include "engine/doc/catalog.h"
#include "engine/doc/node_props.h"
#include "engine/doc/secret_fields.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/readers/http_options.h"

namespace sorbel {

namespace {

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool keeps_saved_state(std::string_view component_id) {
  // The array size must match the number of ids: a larger size would leave empty entries at the
  // end, and an empty component id would then count as stateful.
  static constexpr std::array<std::string_view, 10> kStateful{
      "xf.incremental", "src.ducklake.changes", "xf.ducklake.cdc", "src.postgres.cdc",
      "src.changed",    "src.kafka",            "src.redpanda",    "src.spool",
      "xf.tumble",      "qa.baseline"};
  return std::find(kStateful.begin(), kStateful.end(), component_id) != kStateful.end() ||
         is_rest_api_source(component_id);
}

std::string normalize_path(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  // The kept pieces are views into s, so s must stay unchanged until the result has been joined.
  std::vector<std::string_view> kept;
  std::string_view rest = s;
  while (true) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") {
      // With nothing left to remove, ".." is dropped: "/../a" becomes "/a" and "../a" becomes "a".
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The root slash was lost as an empty piece in the split, so it is put back here. For
  // "/a/./b\..\c" the kept pieces are a and c, which gives "/a/c".
  std::string out = s.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

bool path_is_within(std::string_view path, std::string_view directory) {
  while (directory.ends_with('/')) directory.remove_suffix(1);
  // A directory of "/" has been stripped to the empty text by now, so it holds every path,
  // relative ones included.
  if (directory.empty() || path == directory) return true;
  // A shared prefix is not enough, as the next character must be a slash: "/data/x" lies in
  // "/data", but "/data2" does not. The size test comes first because it keeps the index in range.
  return path.starts_with(directory) && path.size() > directory.size() &&
         path[directory.size()] == '/';
}

const PipelineEdge* next_data_edge(std::span<const PipelineEdge> edges, std::size_t& pos) {
  while (pos < edges.size()) {
    // The cursor moves before the edge is judged, so skipped edges are not looked at again and the
    // next call resumes after the one returned.
    const PipelineEdge& e = edges[pos++];
    if (!e.data) return &e;
    const std::string& t = e.data->connectionType;
    if (t.empty() || t == "main" || t == "lookup" || t == "reject" || t == "filter") return &e;
  }
  return nullptr;
}

std::optional<std::string> next_setvar_name(std::span<const PipelineNode> nodes, std::size_t& pos) {
  while (pos < nodes.size()) {
    const PipelineNode& n = nodes[pos++];
    if (n.data.componentId != "ctl.setvar" || !n.data.properties) continue;
    // A ctl.setvar node without a usable name is passed over silently, and the scan goes on.
    if (auto name = prop_unicode_trimmed_text(node_props(n), "name")) return name;
  }
  return std::nullopt;
}

std::optional<std::string> next_cached_node_id(std::span<const PipelineNode> nodes, std::size_t& pos) {
  while (pos < nodes.size()) {
    const PipelineNode& n = nodes[pos++];
    if (prop_bool(node_props(n), "cache", false)) return n.id;
  }
  return std::nullopt;
}

std::optional<std::string> next_zero_count_key(
    const std::map<std::string, std::uint64_t>& counts,
    std::map<std::string, std::uint64_t>::const_iterator& it) {
  while (it != counts.end()) {
    // The iterator is advanced before the return; otherwise the next call would yield the same key
    // for ever.
    auto cur = it++;
    if (cur->second == 0) return cur->first;
  }
  return std::nullopt;
}

std::optional<std::string> next_unlisted_name(std::span<const std::string> names, std::size_t& pos,
                                              const std::set<std::string>& first,
                                              const std::set<std::string>& second) {
  while (pos < names.size()) {
    const std::string& name = names[pos++];
    if (!first.contains(name) && !second.contains(name)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> next_sort_column_of_text(std::string_view text, std::size_t& pos) {
  // The bound is inclusive so that the piece after the last comma is read too. For "a,b" the
  // cursor goes 0, 2, 4, and 4 is past the size of 3, which ends the scan. An empty text gives one
  // empty piece.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (auto key = parse_sort_key(piece)) return key->column;
  }
  return std::nullopt;
}

std::optional<std::string> next_sort_column_of_items(const Json& items, std::size_t& pos) {
  if (!items.is_array()) return std::nullopt;
  while (pos < items.size()) {
    const Json& item = items[pos++];
    if (item.is_string()) {
      if (auto key = parse_sort_key(item.get_ref<const std::string&>())) return key->column;
    } else if (auto column = json_get_string(item, "column")) {
      return column;
    }
  }
  return std::nullopt;
}

// The pointers refer to the caller's edges, so they dangle once that storage is freed or
// reallocated.
std::vector<const PipelineEdge*> data_edges(std::span<const PipelineEdge> edges) {
  std::vector<const PipelineEdge*> out;
  std::size_t pos = 0;
  while (const PipelineEdge* e = next_data_edge(edges, pos)) out.push_back(e);
  return out;
}

std::vector<std::string> cached_node_ids(std::span<const PipelineNode> nodes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto id = next_cached_node_id(nodes, pos)) out.push_back(std::move(*id));
  return out;
}

std::vector<std::string> sort_columns(const Json& order_by) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  if (order_by.is_string()) {
    const std::string& text = order_by.get_ref<const std::string&>();
    while (auto c = next_sort_column_of_text(text, pos)) out.push_back(std::move(*c));
  } else {
    while (auto c = next_sort_column_of_items(order_by, pos)) out.push_back(std::move(*c));
  }
  return out;
}

std::string rewrite_source_alias(std::string_view sql, std::string_view replacement) {
  constexpr std::string_view kAlias = "sorbel_src";
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    if (sql.substr(i).starts_with(kAlias)) {
      std::size_t after = i + kAlias.size();
      // Only the character after the match decides: "sorbel_src.t" is rewritten, while
      // "sorbel_src2" is copied as it stands. The scan resumes behind the match in the input, so a
      // replacement that itself contains the alias is not expanded again.
      if (after >= sql.size() || !is_ident_char(sql[after])) {
        out.append(replacement);
        i = after;
        continue;
      }
    }
    out.push_back(sql[i]);
    ++i;
  }
  return out;
}

bool name_lacks_secret_word(std::string_view name) { return !is_secret_field(name); }

bool is_slot_name(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::vector<CatalogInputPort>> catalog_input_ports(std::string_view component_id) {
  // Read in place: the catalog is large, and this runs for every edge of every plan.
  const Json& catalog = shared_catalog_document();
  // When the document is not an object, end() stands in for a failed lookup, so one test covers
  // both cases.
  const auto components = catalog.is_object() ? catalog.find("components") : catalog.end();
  if (components == catalog.end() || !components->is_array()) return std::nullopt;
  for (const Json& c : *components) {
    if (!c.is_object() || c.value("id", "") != component_id) continue;
    std::vector<CatalogInputPort> ports;
    const Json* listed = c.contains("ports") && c["ports"].is_object() && c["ports"].contains("inputs")
                             ? &c["ports"]["inputs"]
                             : nullptr;
    if (listed && listed->is_array())
      for (const Json& port : *listed)
        if (port.is_object() && port.contains("id") && port["id"].is_string())
          ports.push_back({port["id"].get<std::string>(), port.value("type", "")});
    // A component that is listed without input ports yields an empty list, not nullopt. The
    // difference matters to accepts_input_port, which lets an unlisted component take any port but
    // tests a listed one against its ports.
    return ports;
  }
  return std::nullopt;
}

bool accepts_input_port(std::string_view component_id, std::string_view port) {
  const auto ports = catalog_input_ports(component_id);
  if (!ports) return true;
  const std::string_view wanted = port.empty() ? std::string_view("main") : port;
  // A SQL step names the relations it reads in its own SQL: a further upstream comes in beside
  // its main input through a lookup port, and the SQL reads it by its name.
  if (wanted.starts_with("lookup") && (component_id == "code.sql" || component_id == "code.sqltemplate")) return true;
  // The order of the tests matters: an exact id wins first, and then each family has its own rule.
  // "main" needs a port of type main, whatever its id; "main_7" passes if the component lists,
  // say, "main_1"; "lookup_x" needs a port of type lookup.
  return std::any_of(ports->begin(), ports->end(), [&](const CatalogInputPort& listed) {
    if (listed.id == wanted) return true;
    if (wanted == "main") return listed.type == "main";
    if (wanted.starts_with("main_")) return listed.id.starts_with("main_");
    return wanted.starts_with("lookup") && listed.type == "lookup";
  });
}

std::string input_port_hint(std::string_view component_id, const std::map<std::string, std::vector<std::string>>& inputs) {
  std::vector<std::string> ports;
  if (auto listed = catalog_input_ports(component_id))
    for (const CatalogInputPort& port : *listed) ports.push_back(port.id);
  // With no ports to name, there is no hint at all, even if the edges use odd port names.
  if (ports.empty()) return {};
  std::vector<std::string> unknown;
  for (const auto& [port, relations] : inputs)
    if (std::find(ports.begin(), ports.end(), port) == ports.end())
      unknown.push_back(fmt::format("\"{}\" (from {})", port, fmt::join(relations, ", ")));
  std::string hint;
  if (!unknown.empty())
    hint = fmt::format("; its edges name the input port{} {}, which {} does not have", unknown.size() == 1 ? "" : "s",
                       fmt::join(unknown, ", "), component_id);
  // The text starts with "; " because it is meant to be appended to an existing message. When no
  // port is unknown, only this second part is returned.
  return hint + fmt::format("; {} takes the input ports {} (an edge's targetHandle)", component_id,
                            fmt::join(ports, ", "));
}

std::string compile_error_text(const PipelineNode& node, std::string_view component_id,
                               std::string_view message) {
  return fmt::format("{}: {}", node_display_name(node.data.label, component_id, node.id), message);
}

}  // namespace sorbel
