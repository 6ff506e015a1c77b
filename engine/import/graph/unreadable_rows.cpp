#include "engine/import/graph/unreadable_rows.h"

#include <algorithm>

#include "engine/import/job/queries.h"

namespace sorbel {

void skip_unreadable_rows(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                          std::vector<PipelineEdge>& edges) {
  for (const TalendComponent& c : model.components) {
    if (c.componentName != "tFileInputDelimited" || flag_is_set(c, "DIE_ON_ERROR")) continue;
    auto node = std::find_if(nodes.begin(), nodes.end(), [&](const PipelineNode& n) {
      return n.id == c.uniqueName && n.data.componentId == "src.csv";
    });
    if (node == nodes.end() || !node->data.schema) continue;
    const auto& schema = *node->data.schema;
    if (std::none_of(schema.begin(), schema.end(), [](const Column& col) { return col.type != ColumnType::String; }))
      continue;
    if (std::any_of(edges.begin(), edges.end(),
                    [&](const PipelineEdge& e) { return e.source == c.uniqueName && e.sourceHandle == "reject"; }))
      continue;
    PipelineNode skipped;
    skipped.id = c.uniqueName + "__unreadable";
    skipped.type = "transform";
    skipped.position = {node->position.x + 100, node->position.y + 70};
    skipped.data.label = skipped.id;
    skipped.data.componentId = "xf.log";
    PipelineEdge edge;
    edge.id = "rows-" + c.uniqueName + "-" + skipped.id;
    edge.source = c.uniqueName;
    edge.target = skipped.id;
    edge.sourceHandle = "reject";
    edge.targetHandle = "main";
    edge.data = EdgeData{"main", std::nullopt, std::nullopt};
    edges.push_back(std::move(edge));
    nodes.push_back(std::move(skipped));
  }
}

}  // namespace sorbel
