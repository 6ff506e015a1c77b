#include "engine/import/graph/connection_edges.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"

namespace sorbel {
namespace {

struct ConnectorKind {
  std::string_view connector;
  std::string_view kind;
};

// PARALLELIZE and SYNCHRONIZE become ordinary triggers here; the trigger rewiring finds them
// again through the connections and joins the parallel branches.
constexpr ConnectorKind kConnectorKinds[] = {
    {"ITERATE", "iterate"},
    {"RUN_IF", "run-if"},
    {"SUBJOB_OK", "on-subjob-ok"},
    {"SUBJOB_ERROR", "on-subjob-error"},
    {"COMPONENT_OK", "on-component-ok"},
    {"COMPONENT_ERROR", "on-component-error"},
    {"PARALLELIZE", "on-subjob-ok"},
    {"SYNCHRONIZE", "on-subjob-ok"},
};

// Connector names that say only what the edge kind already says, and so are no label.
constexpr std::string_view kStandardConnectors[] = {"FLOW",         "MAIN",         "ITERATE",         "RUN_IF",
                                                    "SUBJOB_OK",    "SUBJOB_ERROR", "COMPONENT_OK", "COMPONENT_ERROR",
                                                    "PARALLELIZE",  "SYNCHRONIZE"};

std::optional<std::string> edge_label_of(const std::optional<std::string>& connector) {
  if (!connector || is_unicode_blank(*connector)) return std::nullopt;
  const std::string upper = ascii_upper(*connector);
  for (std::string_view standard : kStandardConnectors)
    if (upper == standard) return std::nullopt;
  return *connector;
}

// Connector names of row flows that are not the component's output.
constexpr std::string_view kSecondaryConnectors[] = {"REJECT", "FILTER", "DUPLICATE"};

// The port of a catalog component that carries one of those flows. `inputColumnsOnly`: the
// job's flow holds the input's columns only, so the columns the reject port adds are removed
// on the way; otherwise they stay, with a finding. `typedColumnsOnly`: the port holds rows only
// when the node reads a column that is not text. `sameColumns`: the port gives the input's rows
// as they are, as the job's flow does.
struct SecondaryPort {
  std::string_view componentId;
  std::string_view connector;
  std::string_view port;
  bool inputColumnsOnly = false;
  bool typedColumnsOnly = false;
  bool sameColumns = false;
};
constexpr SecondaryPort kSecondaryPorts[] = {
    {"qa.unique", "DUPLICATE", "reject", true, false},
    {"src.csv", "REJECT", "reject", false, true},
    {"xf.filter", "FILTER", "main", false, false, true},
    {"xf.filter", "REJECT", "reject", false, false, true},
};

// The columns a reject port adds after the input's.
const char* const kRejectColumns[] = {"__node_id", "__error_code", "__rejected_at"};

std::optional<std::string> secondary_connector(const PipelineEdge& edge) {
  if (!edge.data || !edge.data->label || edge.data->connectionType != "main") return std::nullopt;
  const std::string upper = ascii_upper(trim_unicode(*edge.data->label));
  for (std::string_view name : kSecondaryConnectors)
    if (upper == name) return upper;
  return std::nullopt;
}

const SecondaryPort* secondary_port(std::string_view component_id, std::string_view connector) {
  for (const SecondaryPort& row : kSecondaryPorts)
    if (row.componentId == component_id && row.connector == connector) return &row;
  return nullptr;
}

// A delimited file rejects only the rows whose typed (non-text) columns do not read; a node that
// reads every column as text has no reject relation at all.
bool reads_a_typed_column(const PipelineNode& node) {
  if (!node.data.schema) return false;
  return std::any_of(node.data.schema->begin(), node.data.schema->end(),
                     [](const Column& c) { return c.type != ColumnType::String; });
}

// The node that passes the rows of `source`'s port on with the input's columns only
// ("{source}__duplicates" for a DUPLICATE flow), made once per source and flow.
std::string input_columns_node(const PipelineNode& source, const SecondaryPort& port, std::vector<PipelineNode>& nodes,
                               std::vector<PipelineEdge>& edges) {
  const std::string id = source.id + "__" + ascii_lower(port.connector) + "s";
  if (std::none_of(nodes.begin(), nodes.end(), [&](const PipelineNode& n) { return n.id == id; })) {
    PipelineNode drop;
    drop.id = id;
    drop.type = "transform";
    drop.position = {source.position.x + 100, source.position.y + 70};
    drop.data.label = id;
    drop.data.componentId = "xf.dropcol";
    Json columns = Json::array();
    for (const char* c : kRejectColumns) columns.push_back(c);
    drop.data.properties = JsonValue(Json{{"columns", std::move(columns)}});
    nodes.push_back(std::move(drop));
    PipelineEdge in;
    in.id = "rows-" + source.id + "-" + id;
    in.source = source.id;
    in.target = id;
    in.sourceHandle = std::string(port.port);
    in.targetHandle = "main";
    in.data = EdgeData{"main", std::nullopt, std::nullopt};
    edges.push_back(std::move(in));
  }
  return id;
}

}  // namespace

void route_secondary_flows(std::vector<PipelineNode>& nodes, std::vector<PipelineEdge>& edges,
                           std::vector<ImportIssue>& issues) {
  auto node_of = [&](const std::string& id) -> const PipelineNode* {
    for (const PipelineNode& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  };
  std::vector<PipelineEdge> kept;
  std::vector<PipelineEdge> added;
  for (PipelineEdge& edge : edges) {
    const auto connector = secondary_connector(edge);
    const PipelineNode* source = connector ? node_of(edge.source) : nullptr;
    if (!source || !source->data.componentId) {
      kept.push_back(std::move(edge));
      continue;
    }
    const std::string& component = *source->data.componentId;
    const SecondaryPort* port = secondary_port(component, *connector);
    const bool text_only_file = port && port->typedColumnsOnly && !reads_a_typed_column(*source);
    if (!port || text_only_file) {
      const std::string why =
          text_only_file ? std::string("the node reads every column as text and rejects no row (a row of the "
                                       "wrong shape fails the read)")
                         : fmt::format("{} has no output for those rows", component);
      issues.emplace_back(ImportIssue::Note{
          source->id, fmt::format("the {} flow to {} has no counterpart here: {}, so the link was left out rather "
                                  "than fed the node's main rows. Route those rows by hand, or remove {}",
                                  *edge.data->label, edge.target, why, edge.target)});
      continue;
    }
    if (port->sameColumns) {
      edge.sourceHandle = std::string(port->port);
      if (port->port != "main")
        issues.emplace_back(ImportIssue::Note{
          source->id, fmt::format("the rows its {} flow takes to {} carry the input's columns only, where the job "
                                  "added errorMessage. Check that {} does without it",
                                  *edge.data->label, edge.target, edge.target)});
    } else if (port->inputColumnsOnly) {
      const PipelineNode from = *source;  // `nodes` grows below
      edge.source = input_columns_node(from, *port, nodes, added);
    } else {
      edge.sourceHandle = std::string(port->port);
      if (port->port != "main")
        issues.emplace_back(ImportIssue::Note{
          source->id,
          fmt::format("the rows its {} flow takes to {} carry __node_id, __error_code and __rejected_at after the "
                      "file's columns, where the job gave errorCode and errorMessage. Check that {} takes these columns",
                      *edge.data->label, edge.target, edge.target)});
    }
    kept.push_back(std::move(edge));
  }
  kept.insert(kept.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  edges = std::move(kept);
}

std::string edge_kind_for_connector(const std::optional<std::string>& connector_name) {
  const std::string upper = connector_name ? ascii_upper(*connector_name) : std::string();
  for (const ConnectorKind& row : kConnectorKinds)
    if (upper == row.connector) return std::string(row.kind);
  return "main";
}

std::vector<PipelineEdge> connections_to_edges(const std::vector<TalendConnection>& connections,
                                               const std::set<std::string>& node_names,
                                               const std::map<std::size_t, std::string>& handles) {
  std::vector<PipelineEdge> edges;
  for (std::size_t n = 0; n < connections.size(); ++n) {
    const TalendConnection& c = connections[n];
    if (!node_names.contains(c.source) || !node_names.contains(c.target)) continue;
    PipelineEdge e;
    e.id = "e" + std::to_string(n + 1);
    e.source = c.source;
    e.target = c.target;
    e.sourceHandle = "main";
    auto handle = handles.find(n);
    e.targetHandle = handle == handles.end() ? std::string("main") : handle->second;
    e.data = EdgeData{edge_kind_for_connector(c.connectorName), edge_label_of(c.connectorName), std::nullopt};
    edges.push_back(std::move(e));
  }
  return edges;
}

bool connector_name_is(const TalendConnection& connection, std::string_view name) {
  return connection.connectorName && iequals_ascii(*connection.connectorName, name);
}

bool is_row_edge(const PipelineEdge& edge) {
  if (!edge.data) return false;
  const std::string& kind = edge.data->connectionType;
  return kind == "main" || kind.starts_with("lookup");
}

}  // namespace sorbel
