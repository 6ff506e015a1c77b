#pragma once
// Moves the job's triggers onto the last nodes of each subjob. In a job a trigger leaves the
// start of a subjob and fires once the whole subjob is done; in a pipeline an edge runs its
// target after its source only, so the import draws the trigger from every end of the subjob
// instead: a SYNCHRONIZE waiter gets an edge from the end of every parallel branch, an
// on-subjob-ok target an edge from each end of the subjob it follows, and subjobs that nothing
// links are chained in file order. No edge is drawn that would close a cycle.

#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// The three passes in order: synchronize joins ("join-{leaf}-{waiter}"), subjob-ok triggers
// ("after-{leaf}-{target}") and subjob order ("order-{leaf}-{next start}"). Every edge drawn is
// an "on-subjob-ok" trigger between two nodes of `nodes`.
void rewire_triggers(const TalendJobModel& model, const std::vector<PipelineNode>& nodes,
                     std::vector<PipelineEdge>& edges);

}  // namespace sorbel
