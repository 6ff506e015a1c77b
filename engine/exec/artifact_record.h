#pragma once
// The artifact records a stage reports with its result.

#include <utility>
#include <vector>

#include "engine/exec/run_types.h"

namespace sorbel {

// Appends `record` to the stage's list; the list keeps insertion order.
inline void push_artifact_record(std::vector<ArtifactRef>& artifacts, ArtifactRef record) {
  artifacts.push_back(std::move(record));
}

}  // namespace sorbel
