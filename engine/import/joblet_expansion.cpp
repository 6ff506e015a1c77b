#include "engine/import/joblet_expansion.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/import/graph_walks.h"

namespace sorbel {
namespace {

using JobletMap = std::map<std::string, TalendJob, std::less<>>;

// The joblet key a node calls, when its properties name one of the map's joblets.
const std::string* called_joblet(const PipelineNode& node, const JobletMap& joblets) {
  if (!node.data.properties) return nullptr;
  const Json& props = node.data.properties->get();
  if (!props.is_object()) return nullptr;
  auto ref = props.find("pipelineRef");
  if (ref == props.end() || !ref->is_string()) return nullptr;
  auto it = joblets.find(ref->get_ref<const std::string&>());
  return it == joblets.end() ? nullptr : &it->first;
}

class JobletExpander {
 public:
  JobletExpander(TalendJob& job, const JobletMap& joblets, const JobletLimits& limits,
                 std::set<std::string>& expanded)
      : job_(job), joblets_(joblets), limits_(limits), expanded_(expanded) {}

  void run() {
    std::size_t expansions = 0;
    for (;;) {
      auto call = next_call();
      if (call == job_.nodes.end()) return;
      const std::string node_id = call->id;
      const std::string key = *called_joblet(*call, joblets_);
      const std::size_t depth = depth_of(node_id);
      if (expansions >= limits_.expansions) {
        // One pass for all calls left: refusing them one search at a time would cost the
        // square of a node list that the expansions have made long.
        for (const PipelineNode& n : job_.nodes)
          if (!refused_.contains(n.id))
            if (const std::string* ref = called_joblet(n, joblets_)) refuse(n.id, *ref, false);
        return;
      }
      if (depth >= limits_.nesting) {
        refuse(node_id, key, true);
        continue;
      }
      expand(node_id, key, joblets_.find(key)->second, depth);
      ++expansions;
    }
  }

 private:
  // The first call in node order. Nodes before the last call found hold none (an expansion
  // only removes the call and appends after it), so the search resumes there instead of going
  // over the whole, growing list each time.
  std::vector<PipelineNode>::iterator next_call() {
    auto it = std::find_if(job_.nodes.begin() + static_cast<std::ptrdiff_t>(std::min(scan_from_, job_.nodes.size())),
                           job_.nodes.end(), [&](const PipelineNode& n) {
                             return !refused_.contains(n.id) && called_joblet(n, joblets_) != nullptr;
                           });
    scan_from_ = static_cast<std::size_t>(it - job_.nodes.begin());
    return it;
  }

  std::size_t depth_of(const std::string& id) const {
    auto it = depth_.find(id);
    return it == depth_.end() ? 0 : it->second;
  }

  void refuse(const std::string& node_id, const std::string& key, bool too_deep) {
    refused_.insert(node_id);
    job_.issues.push_back(ImportIssue::Note{
        node_id, too_deep ? fmt::format("the joblet {} is nested more than {} levels deep here, which means it uses "
                                        "itself, directly or through other joblets; this call was left unexpanded "
                                        "and has to be replaced by hand",
                                        key, limits_.nesting)
                          : fmt::format("the job expands more than {} joblet calls, so this call of {} was left "
                                        "unexpanded and has to be replaced by hand",
                                        limits_.expansions, key)});
  }

  std::string fresh_edge_id() { return "e" + std::to_string(++edge_counter_); }

  void expand(const std::string& n, const std::string& key, const TalendJob& joblet, std::size_t depth) {
    std::map<std::string, JobletPortRole> roles;
    for (auto& [id, role] : joblet_port_nodes(joblet.nodes)) roles.insert_or_assign(id, role);
    auto role_of = [&](const std::string& id) -> std::optional<JobletPortRole> {
      auto it = roles.find(id);
      return it == roles.end() ? std::nullopt : std::optional(it->second);
    };

    std::vector<std::string> entries;
    std::map<std::string, std::string> exits;
    for (const PipelineEdge& e : joblet.edges) {
      const auto from = role_of(e.source), to = role_of(e.target);
      if (from == JobletPortRole::Input && !to)
        entries.push_back(prefixed_node_id(n, e.target));
      else if (to == JobletPortRole::Output && !from)
        exits.insert_or_assign(e.target, prefixed_node_id(n, e.source));
    }

    for (const PipelineNode& inner : joblet.nodes) {
      if (role_of(inner.id)) continue;
      PipelineNode copy = inner;
      copy.id = prefixed_node_id(n, inner.id);
      copy.data.label = copy.id;
      depth_.insert_or_assign(copy.id, depth + 1);
      job_.nodes.push_back(std::move(copy));
    }
    edge_counter_ = job_.edges.size();
    for (const PipelineEdge& e : joblet.edges) {
      if (role_of(e.source) || role_of(e.target)) continue;
      PipelineEdge copy = e;
      copy.id = fresh_edge_id();
      copy.source = prefixed_node_id(n, e.source);
      copy.target = prefixed_node_id(n, e.target);
      job_.edges.push_back(std::move(copy));
    }

    const std::optional<std::string> default_exit =
        exits.size() == 1 ? std::optional(exits.begin()->second) : std::nullopt;
    std::vector<PipelineEdge> rewired;
    rewired.reserve(job_.edges.size());
    for (PipelineEdge& e : job_.edges) {
      if (e.target == n) {
        for (const std::string& entry : entries) {
          PipelineEdge copy = e;
          copy.id = fresh_edge_id();
          copy.target = entry;
          rewired.push_back(std::move(copy));
        }
      } else if (e.source == n) {
        std::optional<std::string> from = default_exit;
        if (e.data && e.data->label)
          if (auto it = exits.find(*e.data->label); it != exits.end()) from = it->second;
        if (!from) continue;
        e.source = std::move(*from);
        if (e.data) e.data->label.reset();
        rewired.push_back(std::move(e));
      } else {
        rewired.push_back(std::move(e));
      }
    }
    job_.edges = std::move(rewired);

    const auto removed_before = std::count_if(job_.nodes.begin(), job_.nodes.begin() + static_cast<std::ptrdiff_t>(scan_from_),
                                              [&](const PipelineNode& node) { return node.id == n; });
    scan_from_ -= static_cast<std::size_t>(removed_before);
    std::erase_if(job_.nodes, [&](const PipelineNode& node) { return node.id == n; });
    std::erase_if(job_.issues, [&](const ImportIssue& issue) { return !issue_survives_expansion(issue, n); });
    for (const auto& [name, count] : joblet.componentCounts) job_.componentCounts[name] += count;
    for (const ImportIssue& issue : joblet.issues) {
      if (issue.as<ImportIssue::Unmapped>() && roles.contains(issue.node())) continue;
      job_.issues.push_back(issue);
    }
    expanded_.insert(key);
  }

  TalendJob& job_;
  const JobletMap& joblets_;
  const JobletLimits& limits_;
  std::set<std::string>& expanded_;
  std::size_t scan_from_ = 0;
  std::map<std::string, std::size_t> depth_;  // nesting of the nodes that expansions added
  std::set<std::string> refused_;
  std::size_t edge_counter_ = 0;
};

}  // namespace

std::optional<JobletPortRole> joblet_port_role(const PipelineNode& node) {
  if (node.data.componentId) return std::nullopt;
  if (node.data.label.starts_with("INPUT")) return JobletPortRole::Input;
  if (node.data.label.starts_with("OUTPUT")) return JobletPortRole::Output;
  return std::nullopt;
}

std::vector<std::pair<std::string, JobletPortRole>> joblet_port_nodes(const std::vector<PipelineNode>& nodes) {
  std::vector<std::pair<std::string, JobletPortRole>> out;
  for (const PipelineNode& n : nodes)
    if (auto role = joblet_port_role(n)) out.emplace_back(n.id, *role);
  return out;
}

bool issue_survives_expansion(const ImportIssue& issue, std::string_view node) {
  const auto* returns = issue.as<ImportIssue::ReturnsRows>();
  return returns == nullptr || returns->node != node;
}

std::set<std::string> expand_joblets(std::span<TalendJob* const> jobs, const JobletLimits& limits) {
  JobletMap joblets;
  for (const TalendJob* job : jobs)
    if (!joblet_port_nodes(job->nodes).empty()) joblets.insert_or_assign(job->name + ".json", *job);
  std::set<std::string> expanded;
  if (joblets.empty()) return expanded;
  for (TalendJob* job : jobs) JobletExpander(*job, joblets, limits, expanded).run();
  return expanded;
}

}  // namespace sorbel
