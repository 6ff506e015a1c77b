#include "engine/import/across_jobs/child_job_returns.h"

#include <nlohmann/json.hpp>

#include "engine/doc/job_tree.h"

namespace sorbel {

std::vector<std::string> nodes_expecting_child_rows(const std::vector<std::reference_wrapper<const PipelineNode>>& nodes,
                                                    const std::set<std::string>& imported,
                                                    const std::set<std::string>& returning) {
  std::vector<std::string> out;
  for (const PipelineNode& node : nodes) {
    if (!node.data.properties) continue;
    const Json& props = node.data.properties->get();
    if (!props.is_object()) continue;
    auto flag = props.find("returnsRows");
    auto ref = props.find("pipelineRef");
    if (flag == props.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    if (ref == props.end() || !ref->is_string()) continue;
    const std::string& child = ref->get_ref<const std::string&>();
    if (imported.contains(child) && !returning.contains(child)) out.push_back(node.id);
  }
  return out;
}

void check_child_job_returns(std::span<TalendJob* const> jobs) {
  std::set<std::string> imported, returning;
  for (const TalendJob* job : jobs) {
    imported.insert(job->name + ".json");
    if (job_returns_rows(*job)) returning.insert(job->name + ".json");
  }
  for (TalendJob* job : jobs)
    for (std::string& id : nodes_expecting_child_rows(collect_job_nodes(*job), imported, returning))
      job->issues.push_back(ImportIssue::ReturnsRows{std::move(id)});
}

}  // namespace sorbel
