#pragma once
// What a change to a pipeline does to its graph, rather than how its JSON text moved: nodes
// added, removed and changed, edges added and removed, and whether the compiled plan changed.
// Works on the two documents as JSON values; runs nothing and reads no file.

#include <optional>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel {

// The review of `before` against `after`, keys in this order:
//   {"summary": {"nodesAdded", "nodesRemoved", "nodesChanged", "edgesAdded", "edgesRemoved",
//                "planChanged"},
//    "nodes": {"added": [{"node", "componentId", "label"}], "removed": [...],
//              "changed": [{"node", "label", "componentChanged" ({"from", "to"} or null),
//                           "propertiesChanged", "planChanged"}]},
//    "edges": {"added": [{"source", "target"}], "removed": [...]}}
// Nodes are matched by their text "id" (the later of two equal ids wins; elements without one
// are not there), listed in byte order of the id. A node changed when its component id or its
// properties (compared as values: member order aside, 1 and 1.0 differ) or its compiled SQL
// differ; a label or position alone counts only through the SQL. Edges are matched on source,
// target and both handles; their ids take no part. A version that does not compile has no SQL,
// so each of its nodes that had SQL in the other version shows a plan change. Never fails.
Json review_pipeline_change(const Json& before, const Json& after);

// Whether one version compiles: nothing when it does, else "invalid pipeline: {}" with the
// document reader's error, or the compiler's error in its display form. Starts nothing.
std::optional<std::string> check_version_compiles(const Json& document);

}  // namespace sorbel
