#pragma once
// The check on child jobs whose rows the calling job uses. A child pipeline hands rows back
// only through the return channel (a node whose "path" is "${SORBEL_RETURN}"); a call marked
// returnsRows whose child, converted in the same run, has no such node would stand in an empty
// relation, and gets a ReturnsRows finding.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/import/job/model.h"

namespace sorbel {

// A converted job and the folder its document is written to, below the output folder.
struct PlacedJob {
  TalendJob* job = nullptr;
  std::filesystem::path folder;
};

// Adds a ReturnsRows finding to a job for every such node of the job or its loop bodies whose
// child hands nothing back. The child is the converted job of that document name in the
// caller's folder, which a run finds first, else the only one of that name; when several lie in
// other folders, none is preferred and a finding names where they are. A child that was not
// converted in this run is not judged.
void check_child_job_returns(std::span<const PlacedJob> jobs);

// The same for jobs whose documents all go to one folder.
void check_child_job_returns(std::span<TalendJob* const> jobs);

}  // namespace sorbel
