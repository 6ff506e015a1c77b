#include "engine/import/connection_edges.h"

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

}  // namespace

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
