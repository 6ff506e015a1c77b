/*
 * Rearranges a pipeline in two separate passes that the plan builder calls at different times. The
 * first runs on the node graph before any stage is compiled: it walks forward from each enabled
 * ctl.parallelize node, claims what it reaches as branches, and serializes every branch as its own
 * document. The builder skips the claimed nodes and later attaches those documents to the
 * parallelize node's stage. The second runs on the compiled stages and takes the claimed node ids
 * as input, so that it can explain why a publish group member has no stage. Both refuse a graph
 * they cannot honour with a config error.
 */
#include "engine/plan/plan_branches.h"

#include "engine/plan/layers/ducklake_compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/doc/doc_writer.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/cloud_secrets.h"

namespace sorbel {
namespace {

// An absent flag counts as enabled.
bool is_disabled(const PipelineNode& node) { return node.data.disabled.value_or(false); }

// Compact JSON text; the writer refuses text that is not valid UTF-8.
Result<std::string> dump_compact(const Json& value, std::string_view what) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return config_error(fmt::format("ctl.parallelize: serialize {}: {}", what, e.what()));
  }
}

// A branch node inherits the parallelize node's id, so the edges from that node inside the
// branch read the snapshot of its input.
Json snapshot_source_node(const std::string& parallelize_id) {
  Json node = Json::object();
  node["id"] = parallelize_id;
  node["position"] = Json{{"x", 0}, {"y", 0}};
  Json data = Json::object();
  data["label"] = "snapshot";
  data["componentId"] = "src.parquet";
  data["properties"] = Json{{"path", "${__PSNAP__}"}};
  node["data"] = std::move(data);
  return node;
}

std::uint64_t max_concurrency_of(const PipelineNode& node) {
  const Json& props = node_props(node);
  if (!props.is_object()) return 0;
  auto it = props.find("maxConcurrency");
  if (it == props.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A JSON value built from a signed C++ integer is stored as signed even when it is not negative,
  // so the unsigned test above does not catch it.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// Collects the heads (direct targets of the node), floods forward from each one to claim its
// members, writes that branch's document, and checks the edges crossing the border once all
// branches are known. The edge order of the document decides the branch numbers.
Result<ParallelizePlan> plan_one(const PipelineNode& p,
                                 const std::vector<const PipelineEdge*>& data_edges,
                                 const std::unordered_map<std::string, std::vector<std::string>>& adjacency,
                                 const PlanNodeIndex& nodes) {
  const std::string& pid = p.id;
  std::vector<std::string> heads;
  for (const auto* edge : data_edges) {
    // Several edges to one target, say into its main and lookup ports, make one head. All of those
    // edges still reach the branch document below.
    if (edge->source != pid || edge->target == pid) continue;
    if (std::find(heads.begin(), heads.end(), edge->target) == heads.end())
      heads.push_back(edge->target);
  }
  if (heads.empty())
    return config_error(fmt::format(
        "ctl.parallelize ({}): wire at least one branch to an output before running", pid));

  ParallelizePlan plan;
  plan.max_concurrency = max_concurrency_of(p);
  std::unordered_map<std::string, std::size_t> branch_of;  // member -> branch number
  for (const auto& head : heads) {
    // With edges p->a, p->b and a->b in that order, the walk from a has already claimed b, so b
    // starts no branch of its own and the plan has one branch.
    if (branch_of.contains(head)) continue;
    // The number equals the index the text will get in plan.branches, because the text is pushed
    // only after the walk and nothing is skipped in between.
    const std::size_t branch = plan.branches.size();
    std::vector<std::string> members;
    std::vector<std::string> stack{head};
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      if (id == pid) continue;
      // A diamond inside one branch is fine: with a->b, a->c, b->d and c->d, node d is pushed
      // twice and its second visit ends here. Only a node claimed under another number is an
      // error.
      if (auto it = branch_of.find(id); it != branch_of.end()) {
        if (it->second == branch) continue;
        return config_error(fmt::format(
            "ctl.parallelize ({}): node '{}' is reachable from more than one branch; branches "
            "must be independent",
            pid, id));
      }
      branch_of.emplace(id, branch);
      members.push_back(id);
      if (auto adj = adjacency.find(id); adj != adjacency.end()) {
        // The stack makes this depth first with the last edge taken first: a->b and a->c give the
        // members a, c, b. The branch document lists its nodes in that order.
        for (const auto& next : adj->second)
          if (next != pid) stack.push_back(next);
      }
    }

    Json doc_nodes = Json::array();
    doc_nodes.push_back(snapshot_source_node(pid));
    for (const auto& id : members) {
      auto it = nodes.find(id);
      if (it == nodes.end())
        return config_error(
            fmt::format("ctl.parallelize ({}): unknown branch node '{}'", pid, id));
      doc_nodes.push_back(serialize_pipeline_node(*it->second));
    }
    Json doc_edges = Json::array();
    // Keeps the edges that end in this branch and start either in it or at the parallelize node,
    // whose id now names the snapshot source. An edge from elsewhere is left out here, but the
    // check after the loop then refuses the whole plan, so no input is lost silently.
    for (const auto* edge : data_edges) {
      auto target = branch_of.find(edge->target);
      if (target == branch_of.end() || target->second != branch) continue;
      auto source = branch_of.find(edge->source);
      bool from_branch = source != branch_of.end() && source->second == branch;
      if (edge->source == pid || from_branch) doc_edges.push_back(serialize_pipeline_edge(*edge));
    }
    Json branch_doc = Json::object();
    branch_doc["nodes"] = std::move(doc_nodes);
    branch_doc["edges"] = std::move(doc_edges);
    TRY_ASSIGN(std::string text, dump_compact(branch_doc, "branch"));
    plan.branches.push_back(std::move(text));
    plan.members.insert(plan.members.end(), members.begin(), members.end());
  }

  // Branches run as pipelines of their own: nothing may flow into them from elsewhere, and
  // their results cannot be joined back into this run.
  for (const auto* edge : data_edges) {
    // This has to wait until branch_of holds every branch. The flags do not tell branches apart,
    // and need not: an edge from one branch into another already failed in the walk.
    bool target_in = branch_of.contains(edge->target);
    bool source_in = branch_of.contains(edge->source);
    if (target_in && edge->source != pid && !source_in)
      return config_error(fmt::format(
          "ctl.parallelize ({}): branch node '{}' also receives data from '{}' outside the "
          "parallel branches; branches must be independent",
          pid, edge->target, edge->source));
    if (source_in && !target_in)
      return config_error(fmt::format(
          "ctl.parallelize ({}): branch node '{}' feeds '{}' outside the parallel branches; "
          "branch outputs can't be composed back (end each branch in its own sink)",
          pid, edge->source, edge->target));
  }
  return plan;
}

// The text the node compiler puts at the head of every DuckLake sink stage: the extension and
// the ATTACH of the destination catalog.
std::string destination_attach_sql(const PipelineNode& node) {
  // check_publish_groups compares this text with the start of each stage's SQL, so it must stay
  // identical to what the node compiler emits, or the repeated ATTACH is not found.
  return attach_ducklake_sql(node_props(node), /*source=*/false);
}

}  // namespace

Result<ParallelBranches> plan_parallel_branches(const PipelineDoc& doc,
                                                const std::vector<const PipelineEdge*>& data_edges,
                                                const PlanNodeIndex& nodes) {
  std::unordered_map<std::string, std::vector<std::string>> adjacency;
  for (const auto* edge : data_edges) adjacency[edge->source].push_back(edge->target);

  ParallelBranches out;
  for (const auto& node : doc.nodes) {
    // A disabled node claims nothing, so the nodes after it stay in the main plan.
    if (node.data.componentId != "ctl.parallelize" || is_disabled(node)) continue;
    TRY_ASSIGN(ParallelizePlan plan, plan_one(node, data_edges, adjacency, nodes));
    for (const auto& member : plan.members) {
      // This also refuses nesting. In p1->a->p2->b the walk from p1 claims a, p2 and b, and the
      // walk from p2 claims b again.
      if (!out.members.insert(member).second)
        return config_error(
            fmt::format("node '{}' belongs to more than one ctl.parallelize", member));
    }
    out.by_node.insert_or_assign(node.id, std::move(plan));
  }
  return out;
}

NativeStage parallelize_native_stage(const ParallelizePlan& plan) {
  Json settings = Json::object();
  settings["branches"] = plan.branches;
  settings["max_concurrency"] = plan.max_concurrency;
  return NativeStage{kParallelizeStepKind, JsonValue(std::move(settings))};
}

Result<void> check_publish_groups(const PipelineDoc& doc, std::vector<PlanStage>& stages,
                                  const std::set<std::string>& parallel_members) {
  std::map<std::string, std::vector<const PipelineNode*>> groups;
  for (const auto& node : doc.nodes) {
    // Names are trimmed but keep their case: " daily " and "daily" are one group, "Daily" is
    // another. A blank name means no group.
    if (node.data.componentId != "snk.ducklake") continue;
    auto group = json_get_string(node_props(node), "publishGroup");
    if (!group) continue;
    std::string_view name = trim_view(*group);
    if (!name.empty()) groups[std::string(name)].push_back(&node);
  }
  if (groups.empty()) return {};

  std::set<std::string> planned;
  for (const auto& stage : stages)
    if (stage.publish_group) planned.insert(stage.node_id);

  // Every group is checked before any stage changes, so a refused plan is left as it was.
  for (const auto& [name, members] : groups) {
    for (const PipelineNode* member : members) {
      // One absent member refuses the whole plan. The disabled reason is tested first, so it wins
      // for a disabled node that also sits in a branch.
      if (planned.contains(member->id)) continue;
      std::string_view reason =
          is_disabled(*member) ? "it is disabled"
          : parallel_members.contains(member->id)
              ? "it was pulled into a ctl.parallelize branch, which runs as its own sub-pipeline "
                "and cannot share this run's transaction"
              : "it is not part of this run - a partial run that contains only some of a group "
                "cannot publish the group";
      return config_error(fmt::format(
          "publish group '{}' cannot be honoured: '{}' is a member but {}. Either include it or "
          "take it out of the group - publishing the rest would claim an atomicity that no "
          "longer holds.",
          name, member->data.label, reason));
    }
    // Paths are compared as plain text, with a missing one read as empty, so two spellings of the
    // same file count as two catalogs.
    const std::string first_catalog = json_get_string(node_props(*members.front()), "path").value_or("");
    for (const PipelineNode* member : members) {
      std::string catalog = json_get_string(node_props(*member), "path").value_or("");
      if (catalog != first_catalog)
        return config_error(fmt::format(
            "publish group '{}' spans two DuckLake catalogs ('{}' and '{}', the second on '{}'). "
            "One transaction commits to one catalog; two catalogs are two commits and cannot be "
            "made atomic together.",
            name, first_catalog, catalog, member->data.label));
    }
  }

  for (const auto& [name, members] : groups) {
    // Taken from the first member in document order, while `first` below follows stage order, so
    // the stage that keeps its ATTACH can belong to another member.
    const std::string shared_attach = destination_attach_sql(*members.front());
    bool first = true;
    for (auto& stage : stages) {
      if (!stage.publish_group || trim_view(*stage.publish_group) != name) continue;
      constexpr std::string_view kDetach = "DETACH sorbel_dst;";
      // Trailing whitespace would hide the DETACH suffix. Every member loses it, since the next
      // one no longer attaches the catalog itself. A stage without the suffix keeps its text
      // unchanged.
      std::string sql(trim_end_view(stage.sql));
      if (sql.ends_with(kDetach)) {
        sql.resize(sql.size() - kDetach.size());
        stage.sql = trim_end_view(sql);
      }
      // The first member attaches the catalog for all of them.
      if (!first && !shared_attach.empty() && stage.sql.starts_with(shared_attach))
        stage.sql.erase(0, shared_attach.size());
      first = false;
    }
  }

  // Stages [src, A(g), x, B(g)] become [src, x, A, B]. Stability keeps the run order within both
  // halves, and the move comes before the call below because that one depends on which member is
  // last.
  if (stages.size() >= 2)
    std::stable_partition(stages.begin(), stages.end(),
                          [](const PlanStage& s) { return !s.publish_group.has_value(); });
  // Sinks on the engine's own DuckLake layer commit their group in its last member's stage.
  assign_lake_publish_groups(stages);
  return {};
}

}  // namespace sorbel
