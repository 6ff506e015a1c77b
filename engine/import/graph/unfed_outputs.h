#pragma once
// The check on outputs nothing feeds. A legacy job may hold an output component that no row
// flow reaches (its link was deleted, or only a trigger points at it). The document is written
// all the same, but the sink would write nothing and `validate` refuses the pipeline, so each
// such node gets a finding instead of a clean report.

#include "engine/import/job/model.h"

namespace sorbel {

// Adds a Note finding to `job` for every sink node ("snk.*") of the job, and of each of its
// loop bodies, that no row edge targets (an edge whose kind is "main" or a lookup, or that
// has no kind; trigger and iterate edges carry no rows).
void check_unfed_outputs(TalendJob& job);

}  // namespace sorbel
