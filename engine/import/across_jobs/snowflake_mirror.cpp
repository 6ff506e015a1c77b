#include "engine/import/across_jobs/snowflake_mirror.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/import/across_jobs/staging_mirror_selection.h"
#include "engine/import/graph/walks.h"

namespace sorbel {

namespace {

constexpr std::string_view kMirrorSuffix = "__local";

bool is_component(const PipelineNode& node, std::string_view id) {
  return node.data.componentId && *node.data.componentId == id;
}

bool has_edge_into(const std::vector<PipelineEdge>& edges, std::string_view id) {
  for (const auto& e : edges)
    if (e.target == id) return true;
  return false;
}

// The query with every mirrored table named right after FROM or JOIN read from the attached
// staging file instead: sorbel_src."T", the name's own double quotes doubled.
std::string mirror_query_rewrite(std::string_view query, const std::set<std::string>& mirror) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < query.size();) {
    Utf8Char c = utf8_decode(query, i);
    i += c.len;
    if (is_unicode_space(c.cp)) {
      pieces.push_back(query.substr(start, i - start));
      start = i;
    }
  }
  if (start < query.size()) pieces.push_back(query.substr(start));
  std::string out;
  std::string_view previous;
  for (std::string_view piece : pieces) {
    std::string_view word = trim_unicode(piece);
    std::string_view base = word;
    while (!base.empty() && (base.back() == ',' || base.back() == ';' || base.back() == ')')) base.remove_suffix(1);
    std::string_view before = trim_unicode(previous);
    if ((iequals_ascii(before, "from") || iequals_ascii(before, "join")) && !base.empty() &&
        mirror.contains(std::string(base))) {
      out += "sorbel_src." + quote_ident(base);
      out += piece.substr(base.size());
    } else {
      out += piece;
    }
    previous = piece;
  }
  return out;
}

PipelineEdge await_edge(const std::string& sink, const std::string& source) {
  PipelineEdge e;
  e.id = "await-" + sink + "-" + source;
  e.source = sink;
  e.target = source;
  e.sourceHandle = "main";
  e.targetHandle = "main";
  e.data = EdgeData{"on-subjob-ok", std::nullopt, std::nullopt};
  return e;
}

}  // namespace

std::optional<std::string> node_table_name(const PipelineNode& node) {
  if (!node.data.properties) return std::nullopt;
  const Json& props = node.data.properties->get();
  if (!props.is_object()) return std::nullopt;
  auto it = props.find("tableName");
  if (it == props.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim_unicode(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_mirror_sink_key(std::string_view key) {
  return key == "tableName" || key == "mode" || key == "conflictColumns";
}

std::vector<PipelineNode> snowflake_local_mirror_nodes(const std::vector<PipelineNode>& nodes,
                                                       const std::set<std::string>& mirror,
                                                       const std::set<std::string>& leave_out) {
  std::vector<PipelineNode> out;
  for (const PipelineNode& sink : nodes) {
    if (!is_component(sink, "snk.snowflake")) continue;
    auto table = node_table_name(sink);
    if (!table || !mirror.contains(*table) || leave_out.contains(*table)) continue;
    PipelineNode m = sink;
    m.id = sink.id + std::string(kMirrorSuffix);
    m.data.label = sink.data.label + " (local mirror)";
    m.data.subtitle = "local mirror";
    m.data.componentId = "snk.duckdb";
    m.position.y += 90;
    Json props = Json::object();
    for (const auto& [key, value] : sink.data.properties->get().items())
      if (is_mirror_sink_key(key)) props[key] = value;
    props["database"] = std::string(kStagingDatabase);
    m.data.properties = JsonValue(std::move(props));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<PipelineEdge> mirror_edges_into_local(const std::vector<PipelineEdge>& edges, std::string_view sink_id,
                                                  std::string_view mirror_id) {
  std::vector<PipelineEdge> out;
  for (const PipelineEdge& e : edges) {
    if (e.target != sink_id) continue;
    PipelineEdge copy = e;
    copy.id = e.id + std::string(kMirrorSuffix);
    copy.target = std::string(mirror_id);
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::string> mirror_node_ids_for_table(const std::vector<PipelineNode>& nodes,
                                                   const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  for (const PipelineNode& n : nodes) {
    if (!is_component(n, "snk.duckdb")) continue;
    auto table = node_table_name(n);
    if (!table) continue;
    for (const auto& t : tables) {
      if (t == *table) {
        out.push_back(n.id);
        break;
      }
    }
  }
  return out;
}

std::size_t rewrite_snowflake_to_local_mirror(TalendJob& job, const std::set<std::string>& mirror) {
  std::size_t moved = 0;
  // Tables that a reader of this job may read before their writer has written them.
  std::set<std::string> unordered;
  const auto writers = mirrored_snowflake_sinks(job.nodes, mirror);
  if (!writers.empty()) {
    const auto readers = snowflake_source_reads(job.nodes);
    for (const auto& [writer, table] : writers) {
      for (const auto& [reader, tables] : readers) {
        if (std::find(tables.begin(), tables.end(), table) == tables.end()) continue;
        std::vector<std::string> starts;
        if (has_edge_into(job.edges, reader)) {
          starts.push_back(reader);
        } else {
          starts = link_successors(reader, job.edges);
          if (starts.empty()) starts.push_back(reader);
        }
        for (const auto& start : starts) {
          if (!is_reachable(job.edges, start, writer)) {
            unordered.insert(table);
            break;
          }
        }
      }
    }
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> awaiting;
  for (PipelineNode& node : job.nodes) {
    if (!is_component(node, "src.snowflake") || !node.data.properties || !node.data.properties->get().is_object())
      continue;
    const auto tables = snowflake_source_tables(node);
    bool movable = !tables.empty();
    for (const auto& t : tables) movable = movable && mirror.contains(t) && !unordered.contains(t);
    if (!movable) continue;
    bool has_input = has_edge_into(job.edges, node.id);
    Json& props = node.data.properties->get();
    std::string query;
    if (auto q = props.find("query"); q != props.end() && q->is_string()) query = q->get<std::string>();
    Json kept = Json::object();
    for (const auto& [key, value] : props.items())
      if (is_kept_mirror_source_key(key)) kept[key] = value;
    kept["database"] = std::string(kStagingDatabase);
    if (!trim_unicode(query).empty()) {
      kept["sql"] = mirror_query_rewrite(query, mirror);
    } else {
      kept["tableName"] = tables.front();
    }
    props = std::move(kept);
    node.data.componentId = "src.duckdb";
    node.data.subtitle = "local mirror";
    if (!has_input) awaiting.emplace_back(node.id, tables);
    ++moved;
  }

  for (PipelineNode& mirror_node : snowflake_local_mirror_nodes(job.nodes, mirror, unordered)) {
    std::string_view sink = std::string_view(mirror_node.id).substr(0, mirror_node.id.size() - kMirrorSuffix.size());
    for (PipelineEdge& e : mirror_edges_into_local(job.edges, sink, mirror_node.id)) job.edges.push_back(std::move(e));
    job.nodes.push_back(std::move(mirror_node));
  }

  for (const auto& [source, tables] : awaiting) {
    for (const std::string& sink : mirror_node_ids_for_table(job.nodes, tables)) {
      // An edge from a sink the source already feeds would close a cycle.
      if (is_reachable(job.edges, sink, source)) continue;
      job.edges.push_back(await_edge(sink, source));
    }
  }

  for (TalendJob& body : job.bodies) moved += rewrite_snowflake_to_local_mirror(body, mirror);
  return moved;
}

}  // namespace sorbel
