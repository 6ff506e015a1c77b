/*
 * Indexes the converted jobs by document name, then follows each call marked returnsRows to its
 * child and adds a finding to the calling job when that child returns no rows. Jobs are changed
 * only by appending to their issues. The overload for plain job pointers wraps them and runs the
 * same check.
 */
#include "engine/import/across_jobs/child_job_returns.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/job_tree.h"
#include "engine/import/text_internal.h"

namespace sorbel {

void check_child_job_returns(std::span<const PlacedJob> jobs) {
  // Document name to the converted jobs of that name.
  std::map<std::string, std::vector<const PlacedJob*>> by_document;
  // The ".json" suffix makes the key match the form pipelineRef is looked up in. The map points
  // into `jobs`, which has to stay in place during the check.
  for (const PlacedJob& placed : jobs) by_document[placed.job->name + ".json"].push_back(&placed);
  for (const PlacedJob& parent : jobs) {
    std::vector<ImportIssue> found;
    for (const PipelineNode& node : collect_job_nodes(*parent.job)) {
      if (!node.data.properties) continue;
      const Json& props = node.data.properties->get();
      if (!props.is_object()) continue;
      auto flag = props.find("returnsRows");
      auto ref = props.find("pipelineRef");
      // Only a boolean true counts; a text such as "true" is passed over.
      if (flag == props.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
      if (ref == props.end() || !ref->is_string()) continue;
      auto named = by_document.find(ref->get_ref<const std::string&>());
      if (named == by_document.end()) continue;
      const std::vector<const PlacedJob*>& candidates = named->second;
      const PlacedJob* child = nullptr;
      for (const PlacedJob* candidate : candidates)
        if (candidate->folder == parent.folder) child = candidate;
      // Without a match in the caller's folder, a single candidate elsewhere is taken. Each map
      // entry holds at least one job, so a child still missing after this means two or more
      // candidates.
      if (child == nullptr && candidates.size() == 1) child = candidates.front();
      if (child == nullptr) {
        std::vector<std::string> paths;
        for (const PlacedJob* candidate : candidates) paths.push_back((candidate->folder / named->first).generic_string());
        found.push_back(ImportIssue::Note{
            node.id, fmt::format("the child job {} was written {} times, at {}, and none lies beside this job, so "
                                 "neither is taken for it. Set pipelineRef to the one meant",
                                 named->first, paths.size(), join_import_texts(paths, ", "))});
        continue;
      }
      if (!job_returns_rows(*child->job)) found.push_back(ImportIssue::ReturnsRows{node.id});
    }
    parent.job->issues.insert(parent.job->issues.end(), found.begin(), found.end());
  }
}

// Every job gets the same empty folder, so any name that is found also matches by folder and the
// note about several locations cannot arise. The wrappers hold the caller's pointers, so findings
// land in the caller's jobs.
void check_child_job_returns(std::span<TalendJob* const> jobs) {
  std::vector<PlacedJob> placed;
  for (TalendJob* job : jobs) placed.push_back({job, {}});
  check_child_job_returns(placed);
}

}  // namespace sorbel
