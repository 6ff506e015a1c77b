#include "engine/import/graph/loop_extraction.h"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/import/graph/connection_edges.h"
#include "engine/import/graph/walks.h"
#include "engine/import/output/documents.h"

namespace sorbel {

namespace {

// Loops nested deeper than this are left in their job: each level is one more call.
constexpr int kMaxLoopNesting = 64;

bool is_loop_node(const PipelineNode& node) {
  return node.data.componentId && (*node.data.componentId == "ctl.foreach" || *node.data.componentId == "ctl.iterate");
}

bool is_iterate_edge_of(const PipelineEdge& e, const std::string& loop) {
  return e.source == loop && e.data && e.data->connectionType == "iterate";
}

bool is_lookup_edge(const PipelineEdge& e) {
  return (e.data && e.data->connectionType == "lookup") || (e.targetHandle && e.targetHandle->starts_with("lookup"));
}

// The nodes the loop's iterate edges lead to, and everything downstream of them short of the
// loop node itself.
std::set<std::string> loop_body_seed(const std::string& loop, const std::vector<PipelineEdge>& edges) {
  std::vector<std::string> stack;
  for (const auto& e : edges)
    if (is_iterate_edge_of(e, loop)) stack.push_back(e.target);
  std::set<std::string> body;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (name == loop || !body.insert(name).second) continue;
    for (const auto& e : edges)
      if (e.source == name && e.target != loop) stack.push_back(e.target);
  }
  return body;
}

// `start` and the nodes upstream of it, never entering the loop node.
std::set<std::string> upstream_of(const std::string& start, const std::string& loop,
                                  const std::vector<PipelineEdge>& edges) {
  std::set<std::string> seen;
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (name == loop || !seen.insert(name).second) continue;
    for (const auto& e : edges)
      if (e.target == name) stack.push_back(e.source);
  }
  return seen;
}

// A lookup feed can move into the body when nothing that stays behind loses an input by it:
// every edge leaving the feed or the nodes upstream of it leads into the body, into that group,
// or is a trigger back to the loop node. (Moving a node that also feeds the main flow, or the
// loop's own rows, would cut that flow.)
bool feed_can_move(const std::set<std::string>& group, const std::set<std::string>& body, const std::string& loop,
                   const std::vector<PipelineEdge>& edges) {
  for (const auto& e : edges) {
    if (!group.contains(e.source)) continue;
    if (body.contains(e.target) || group.contains(e.target)) continue;
    if (e.target == loop && !is_row_edge(e)) continue;
    return false;
  }
  return true;
}

void pull_in_lookup_feeds(std::set<std::string>& body, const std::string& loop,
                          const std::vector<PipelineEdge>& edges) {
  for (;;) {
    std::vector<std::set<std::string>> groups;
    std::set<std::string> taken;
    for (const auto& e : edges) {
      if (!is_lookup_edge(e) || !body.contains(e.target) || e.source == loop || body.contains(e.source)) continue;
      if (!taken.insert(e.source).second) continue;
      auto group = upstream_of(e.source, loop, edges);
      if (feed_can_move(group, body, loop, edges)) groups.push_back(std::move(group));
    }
    if (groups.empty()) return;
    for (auto& group : groups) body.merge(group);
  }
}

void set_pipeline_ref(PipelineNode& node, const std::string& ref) {
  if (!node.data.properties || !node.data.properties->get().is_object()) node.data.properties = JsonValue(Json::object());
  node.data.properties->get()["pipelineRef"] = ref;
}

std::vector<TalendJob> extract_at(std::string_view job_name, std::vector<PipelineNode>& nodes,
                                  std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues, int depth) {
  std::vector<std::string> loops;
  for (const auto& n : nodes)
    if (is_loop_node(n)) loops.push_back(n.id);

  std::vector<TalendJob> result;
  for (const std::string& loop : loops) {
    std::set<std::string> body = loop_body_seed(loop, edges);
    if (body.empty()) continue;
    pull_in_lookup_feeds(body, loop, edges);

    for (const auto& e : edges) {
      if (body.contains(e.target) && e.source != loop && !body.contains(e.source)) {
        issues.emplace_back(ImportIssue::Note{
            loop, fmt::format("loop body shared with the main flow: {} inside the loop also takes rows from {}, "
                              "which runs outside it, so the body was left in this job and was not made a pipeline "
                              "of its own. Move the shared part out of the loop, then point the loop at a pipeline "
                              "holding the body",
                              e.target, e.source)});
        body.clear();
        break;
      }
    }
    if (body.empty()) continue;
    if (depth >= kMaxLoopNesting) {
      // One finding for the level: the loops below it stay in this body as they are.
      issues.emplace_back(ImportIssue::Note{
          loop, fmt::format("loops are nested more than {} deep here, so this loop and the loops inside it were left "
                            "in the job as they are",
                            kMaxLoopNesting)});
      return result;
    }

    TalendJob child;
    child.name = prefixed_node_id(job_name, loop);
    for (const auto& n : nodes)
      if (body.contains(n.id)) child.nodes.push_back(n);
    for (const auto& e : edges)
      if (body.contains(e.source) && body.contains(e.target)) child.edges.push_back(e);
    auto grandchildren = extract_at(child.name, child.nodes, child.edges, issues, depth + 1);

    std::erase_if(nodes, [&](const PipelineNode& n) { return body.contains(n.id); });
    std::erase_if(edges, [&](const PipelineEdge& e) { return body.contains(e.source) || body.contains(e.target); });
    for (auto& n : nodes) {
      // The body is written under its file-safe name; the loop must name that file.
      if (n.id == loop) set_pipeline_ref(n, import_file_component(child.name) + ".json");
    }
    for (auto& g : grandchildren) result.push_back(std::move(g));
    result.push_back(std::move(child));
  }
  return result;
}

}  // namespace

std::vector<TalendJob> extract_loop_bodies(std::string_view job_name, std::vector<PipelineNode>& nodes,
                                           std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues) {
  return extract_at(job_name, nodes, edges, issues, 0);
}

namespace {

void hand_context_in(std::vector<PipelineNode>& nodes, const std::map<std::string, ParamSpec>& parameters) {
  for (PipelineNode& node : nodes) {
    if (!is_loop_node(node)) continue;
    if (!node.data.properties || !node.data.properties->get().is_object()) node.data.properties = JsonValue(Json::object());
    Json& props = node.data.properties->get();
    if (!props.contains("contextVariables") || !props["contextVariables"].is_object())
      props["contextVariables"] = Json::object();
    Json& handed = props["contextVariables"];
    for (const auto& [name, spec] : parameters)
      if (!handed.contains(name)) handed[name] = "${" + name + "}";
  }
}

}  // namespace

void hand_job_context_to_loops(TalendJob& job) {
  if (job.parameters.empty()) return;
  hand_context_in(job.nodes, job.parameters);
  for (TalendJob& body : job.bodies) hand_context_in(body.nodes, job.parameters);
}

}  // namespace sorbel
