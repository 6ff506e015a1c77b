#include "engine/import/across_jobs/joblet_expansion.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/import/graph/walks.h"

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
  JobletExpander(TalendJob& job, const JobletMap& joblets, const JobletLimits& limits)
      : job_(job), own_key_(job.name + ".json"), joblets_(joblets), limits_(limits) {}

  // The keys of the joblets expanded into this job.
  const std::set<std::string>& expanded() const { return expanded_; }

  void run() {
    std::size_t expansions = 0;
    for (;;) {
      auto call = next_call();
      if (call == job_.nodes.end()) return;
      const std::string node_id = call->id;
      const std::string key = *called_joblet(*call, joblets_);
      const std::vector<std::string> chain = chain_of(node_id);
      if (expansions >= limits_.expansions) {
        // One pass for all calls left: refusing them one search at a time would cost the
        // square of a node list that the expansions have made long.
        for (const PipelineNode& n : job_.nodes)
          if (!refused_.contains(n.id))
            if (const std::string* ref = called_joblet(n, joblets_)) refuse_too_many(n.id, *ref);
        return;
      }
      // A joblet met again inside its own expansion (or in its own file) uses itself: expanding
      // it would never end, and stopping at a depth would leave a copy per level.
      if (key == own_key_ || std::find(chain.begin(), chain.end(), key) != chain.end()) {
        refuse_cycle(node_id, key, chain);
        continue;
      }
      if (chain.size() >= limits_.nesting) {
        refuse_too_deep(node_id, key);
        continue;
      }
      expand(node_id, key, joblets_.find(key)->second, chain);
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

  // The joblets a node was copied out of, outermost first; empty for the job's own nodes.
  std::vector<std::string> chain_of(const std::string& id) const {
    auto it = chains_.find(id);
    return it == chains_.end() ? std::vector<std::string>{} : it->second;
  }

  void refuse(const std::string& node_id, std::string text) {
    refused_.insert(node_id);
    job_.issues.push_back(ImportIssue::Note{node_id, std::move(text)});
  }

  void refuse_cycle(const std::string& node_id, const std::string& key, const std::vector<std::string>& chain) {
    // The loop as a path that begins and ends with the joblet that uses itself.
    std::vector<std::string> path;
    auto from = std::find(chain.begin(), chain.end(), key);
    if (from == chain.end()) path.push_back(own_key_);
    path.insert(path.end(), from == chain.end() ? chain.begin() : from, chain.end());
    path.push_back(key);
    std::string loop;
    for (const std::string& step : path) loop += (loop.empty() ? "" : " -> ") + step;
    refuse(node_id, fmt::format("the joblet {} uses itself ({}), so this call was left unexpanded: expanding it "
                                "would never end. Replace the call by hand",
                                key, loop));
  }

  void refuse_too_deep(const std::string& node_id, const std::string& key) {
    refuse(node_id, fmt::format("the joblet {} is nested more than {} levels deep here, so this call was left "
                                "unexpanded and has to be replaced by hand",
                                key, limits_.nesting));
  }

  void refuse_too_many(const std::string& node_id, const std::string& key) {
    refuse(node_id, fmt::format("the job expands more than {} joblet calls, so this call of {} was left "
                                "unexpanded and has to be replaced by hand",
                                limits_.expansions, key));
  }

  std::string fresh_edge_id() { return "e" + std::to_string(++edge_counter_); }

  void expand(const std::string& n, const std::string& key, const TalendJob& joblet,
              const std::vector<std::string>& chain) {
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
      std::vector<std::string> inner_chain = chain;
      inner_chain.push_back(key);
      chains_.insert_or_assign(copy.id, std::move(inner_chain));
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
    // The joblet's nodes read its context variables; the job's own declaration of one wins.
    for (const auto& [name, spec] : joblet.parameters) job_.parameters.try_emplace(name, spec);
    for (const ImportIssue& issue : joblet.issues) {
      if (issue.as<ImportIssue::Unmapped>() && roles.contains(issue.node())) continue;
      job_.issues.push_back(issue);
    }
    expanded_.insert(key);
  }

  TalendJob& job_;
  const std::string own_key_;
  const JobletMap& joblets_;
  const JobletLimits& limits_;
  std::set<std::string> expanded_;
  std::size_t scan_from_ = 0;
  std::map<std::string, std::vector<std::string>> chains_;  // of the nodes that expansions added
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
  std::set<std::string> left_out;
  if (joblets.empty()) return left_out;
  std::vector<std::set<std::string>> expanded_into;
  expanded_into.reserve(jobs.size());
  for (TalendJob* job : jobs) {
    JobletExpander expander(*job, joblets, limits);
    expander.run();
    expanded_into.push_back(expander.expanded());
  }
  // A job no other job expanded is written; the joblets expanded into it live on there and are
  // left out. A joblet expanded only into joblets that are themselves left out (or only into
  // one another, in a loop) stays: leaving it out would drop it, and its findings, unseen.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string key = jobs[i]->name + ".json";
    bool used_elsewhere = false;
    for (std::size_t j = 0; j < jobs.size() && !used_elsewhere; ++j)
      used_elsewhere = j != i && expanded_into[j].contains(key);
    if (!used_elsewhere) left_out.insert(expanded_into[i].begin(), expanded_into[i].end());
  }
  return left_out;
}

}  // namespace sorbel
