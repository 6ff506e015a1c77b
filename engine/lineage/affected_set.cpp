#include "engine/lineage/affected_set.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/lineage/asset_catalog.h"

namespace sorbel {

namespace {

bool is_ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The name a `pipelineRef` points at: the file stem (the name without its last extension; a
// name whose only dot leads, such as ".hidden", stays whole) of the path's last component,
// either separator counting, since documents travel between systems. Empty components and "."
// steps are no components, so "sub/child.json/" still runs child, and a drive ("C:") is none
// either. A path that names no file (it ends in "..", or holds nothing but separators, dots
// and a drive) names its child as it is written.
std::string referenced_pipeline_name(std::string_view ref) {
  std::string_view rest = ref;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')))
    rest.remove_prefix(2);
  std::string_view name;
  while (!rest.empty()) {
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (!part.empty() && part != ".") name = part;
  }
  if (name.empty() || name == "..") return std::string(ref);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

const Json* nodes_array(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("nodes");
  if (it == document.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Pipeline name to the assets it writes, and asset to the pipelines that read it; both in name
// order, each once.
using NameSets = std::map<std::string, std::set<std::string>>;

struct Graph {
  NameSets writers;  // pipeline -> assets written
  NameSets readers;  // asset -> pipelines reading it
  // child pipeline -> (parent pipeline, node id) of every node that runs it, sorted
  std::map<std::string, std::set<std::pair<std::string, std::string>>> parents;
};

Graph graph_indexes(const NamedPipelineDocs& head, const Catalog& head_touches,
                    const Catalog& base_touches, const std::set<std::string>& starters) {
  Graph g;
  for (const Touch& t : base_touches.touches)
    if (t.direction == TouchDirection::Write && starters.contains(t.pipelineId))
      g.writers[t.pipelineId].insert(t.asset);
  for (const Touch& t : head_touches.touches) {
    if (t.direction == TouchDirection::Write)
      g.writers[t.pipelineId].insert(t.asset);
    else
      g.readers[t.asset].insert(t.pipelineId);
  }
  for (const NamedPipelineDoc& pipeline : head) {
    const std::string& name = pipeline.id;
    const Json* nodes = nodes_array(*pipeline.doc);
    if (!nodes) continue;
    for (const Json& node : *nodes) {
      if (!node.is_object()) continue;
      auto id = node.find("id");
      if (id == node.end() || !id->is_string()) continue;
      auto data = node.find("data");
      if (data == node.end() || !data->is_object()) continue;
      auto props = data->find("properties");
      if (props == data->end() || !props->is_object()) continue;
      auto ref = props->find("pipelineRef");
      if (ref == props->end() || !ref->is_string()) continue;
      g.parents[referenced_pipeline_name(ref->get_ref<const std::string&>())].emplace(
          name, id->get<std::string>());
    }
  }
  return g;
}

// The breadth-first walk along writes-then-reads and child-then-parent links that hands out
// "downstream" and "child" reasons.
class Closure {
 public:
  Closure(const Graph& graph, std::map<std::string, std::vector<Reason>>& reasons)
      : graph_(graph), reasons_(reasons) {}

  bool visited(const std::string& name) const { return paths_.contains(name); }

  void start(const std::string& name) {
    if (visited(name)) return;
    paths_[name] = {name};
    queue_.push_back(name);
  }

  // `explained` says whether a reached pipeline already has its closure reason.
  template <class Explained>
  void run(Explained explained) {
    while (!queue_.empty()) {
      const std::string p = queue_.front();
      queue_.pop_front();
      const std::vector<std::string> p_path = paths_.at(p);
      if (auto w = graph_.writers.find(p); w != graph_.writers.end()) {
        for (const std::string& asset : w->second) {
          auto r = graph_.readers.find(asset);
          if (r == graph_.readers.end()) continue;
          for (const std::string& reader : r->second) {
            if (reader == p) continue;
            std::vector<std::string> path = p_path;
            path.push_back(asset);
            path.push_back(reader);
            reach(reader, path);
            if (!explained(reader)) {
              reasons_[reader].push_back(Reason{.kind = ReasonKind::Downstream, .path = path});
              explained_.insert(reader);
            }
          }
        }
      }
      if (auto q = graph_.parents.find(p); q != graph_.parents.end()) {
        for (const auto& [parent, node] : q->second) {
          if (parent == p) continue;
          std::vector<std::string> path = p_path;
          path.push_back(parent);
          reach(parent, path);
          if (!explained(parent)) {
            reasons_[parent].push_back(
                Reason{.kind = ReasonKind::Child, .path = path, .node = node});
            explained_.insert(parent);
          }
        }
      }
    }
  }

  bool has_closure_reason(const std::string& name) const { return explained_.contains(name); }

 private:
  void reach(const std::string& name, const std::vector<std::string>& path) {
    if (visited(name)) return;
    paths_[name] = path;
    queue_.push_back(name);
  }

  const Graph& graph_;
  std::map<std::string, std::vector<Reason>>& reasons_;
  std::map<std::string, std::vector<std::string>> paths_;
  std::deque<std::string> queue_;
  std::set<std::string> explained_;
};

std::vector<Uncertainty> uncertainties(const Catalog& head_touches) {
  std::vector<Uncertainty> out;
  for (const Unresolved& u : head_touches.unresolved)
    out.push_back({u.pipelineId, fmt::format("{} ({})", u.nodeId, u.componentId), u.reason});
  for (const Touch& t : head_touches.touches) {
    if (t.asset.find("${") == std::string::npos) continue;
    out.push_back({t.pipelineId, fmt::format("{} ({})", t.nodeId, t.componentId),
                   fmt::format("{} is decided at run time, so what it {} cannot be known here",
                               t.asset,
                               t.direction == TouchDirection::Write ? "writes" : "reads")});
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::stable_sort(out.begin(), out.end(), [](const Uncertainty& a, const Uncertainty& b) {
    return std::tie(a.pipeline, a.node) < std::tie(b.pipeline, b.node);
  });
  return out;
}

// Kahn's order over the selected pipelines, first-in first-out, successors in name order.
void run_order(const std::vector<std::string>& selected, const Graph& graph, Selection& out) {
  const std::set<std::string> chosen(selected.begin(), selected.end());
  std::map<std::string, std::set<std::string>> successors;
  std::map<std::string, std::size_t> incoming;
  for (const std::string& name : selected) incoming[name] = 0;
  const auto add_edge = [&](const std::string& from, const std::string& to) {
    if (from == to || !chosen.contains(from) || !chosen.contains(to)) return;
    if (successors[from].insert(to).second) ++incoming[to];
  };
  for (const auto& [writer, assets] : graph.writers)
    for (const std::string& asset : assets)
      if (auto r = graph.readers.find(asset); r != graph.readers.end())
        for (const std::string& reader : r->second) add_edge(writer, reader);
  for (const auto& [child, refs] : graph.parents)
    for (const auto& [parent, node] : refs) add_edge(child, parent);

  std::deque<std::string> queue;
  std::set<std::string> queued;
  for (const std::string& name : selected)
    if (incoming[name] == 0) {
      queue.push_back(name);
      queued.insert(name);
    }
  while (!queue.empty()) {
    const std::string p = queue.front();
    queue.pop_front();
    out.order.push_back(p);
    for (const std::string& s : successors[p])
      if (--incoming[s] == 0 && queued.insert(s).second) queue.push_back(s);
  }
  for (const std::string& name : selected)
    if (!queued.contains(name)) out.cycles.push_back(name);
}

}  // namespace

const char* reason_kind_name(ReasonKind kind) {
  switch (kind) {
    case ReasonKind::Added: return "added";
    case ReasonKind::Changed: return "changed";
    case ReasonKind::Downstream: return "downstream";
    case ReasonKind::Child: return "child";
    case ReasonKind::Shared: return "shared";
    case ReasonKind::Uncertain: return "uncertain";
  }
  return "added";
}

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const bool open = at == 0 || !is_ascii_word_byte(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool close = end == text.size() || !is_ascii_word_byte(text[end]);
    if (open && close) return true;
  }
  return false;
}

bool json_mentions_word(const Json& value, std::string_view word) {
  if (value.is_string()) return contains_whole_word(value.get_ref<const std::string&>(), word);
  if (value.is_object() || value.is_array()) {
    for (const Json& item : value)
      if (json_mentions_word(item, word)) return true;
  }
  return false;
}

bool json_equal_unordered(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_unordered(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal_unordered(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

Json comparable_pipeline(const Json& document) {
  Json copy = document;
  if (copy.is_object()) {
    auto nodes = copy.find("nodes");
    if (nodes != copy.end() && nodes->is_array())
      for (Json& node : *nodes)
        if (node.is_object()) node.erase("position");
  }
  return copy;
}

Selection compute_affected_set(const NamedPipelineDocs& base, const NamedPipelineDocs& head,
                               const Catalog& head_touches,
                               const std::vector<WorkspaceInputChange>& changes,
                               bool include_uncertain) {
  Selection out;
  std::map<std::string, std::vector<Reason>> reasons;

  // 1. Direct changes.
  std::map<std::string, const Json*> base_index;
  for (const NamedPipelineDoc& p : base) base_index.emplace(p.id, &*p.doc);
  std::set<std::string> head_names;
  for (const NamedPipelineDoc& p : head) {
    const std::string& name = p.id;
    const Json& document = *p.doc;
    head_names.insert(name);
    auto it = base_index.find(name);
    if (it == base_index.end())
      reasons[name].push_back(Reason{.kind = ReasonKind::Added});
    else if (!json_equal_unordered(comparable_pipeline(*it->second), comparable_pipeline(document)))
      reasons[name].push_back(Reason{.kind = ReasonKind::Changed});
  }
  std::set<std::string> removed_seen;
  for (const NamedPipelineDoc& p : base)
    if (!head_names.contains(p.id) && removed_seen.insert(p.id).second)
      out.removed.push_back(p.id);

  // 2. Changed workspace settings.
  for (const WorkspaceInputChange& change : changes) {
    for (const NamedPipelineDoc& p : head) {
      const std::string& name = p.id;
      const Json& document = *p.doc;
      if (change.keys.empty()) {
        reasons[name].push_back(Reason{.kind = ReasonKind::Shared, .input = change.path});
        continue;
      }
      const Json* nodes = nodes_array(document);
      if (!nodes) continue;
      for (const std::string& key : change.keys) {
        const bool mentioned = std::any_of(nodes->begin(), nodes->end(), [&](const Json& node) {
          if (!node.is_object()) return false;
          auto data = node.find("data");
          return data != node.end() && json_mentions_word(*data, key);
        });
        if (mentioned)
          reasons[name].push_back(
              Reason{.kind = ReasonKind::Shared, .input = change.path, .key = key});
      }
    }
  }

  // 3. Graph indexes: base writes of the pipelines that start the walk reach the readers of
  // what a changed or removed pipeline used to write.
  std::set<std::string> starters;
  for (const auto& [name, list] : reasons) starters.insert(name);
  starters.insert(out.removed.begin(), out.removed.end());
  const Catalog base_touches = node_asset_touches(base);
  const Graph graph = graph_indexes(head, head_touches, base_touches, starters);

  // 4. Closure from every pipeline with a reason, then every removed one.
  Closure closure(graph, reasons);
  std::vector<std::string> first_wave;
  for (const auto& [name, list] : reasons) first_wave.push_back(name);
  for (const std::string& name : first_wave) closure.start(name);
  for (const std::string& name : out.removed) closure.start(name);
  closure.run([&](const std::string& name) { return closure.has_closure_reason(name); });

  // 5. What cannot be decided statically.
  out.uncertain = uncertainties(head_touches);

  // 6. Acting on it when asked.
  if (include_uncertain) {
    for (const Uncertainty& u : out.uncertain) {
      if (!head_names.contains(u.pipeline)) continue;
      auto& list = reasons[u.pipeline];
      const bool had_reason = !list.empty();
      list.push_back(Reason{.kind = ReasonKind::Uncertain, .node = u.node, .why = u.why});
      if (had_reason || closure.visited(u.pipeline)) continue;
      closure.start(u.pipeline);
      closure.run([&](const std::string& name) {
        if (name == u.pipeline) return false;
        auto it = reasons.find(name);
        return it != reasons.end() && !it->second.empty();
      });
    }
  }

  // 7. The selection.
  std::vector<std::string> names;
  for (auto& [name, list] : reasons) {
    if (list.empty()) continue;
    Selected s{name, std::move(list), false};
    s.uncertain = std::any_of(s.reasons.begin(), s.reasons.end(),
                              [](const Reason& r) { return r.kind == ReasonKind::Uncertain; });
    names.push_back(name);
    out.selected.push_back(std::move(s));
  }

  // 8. Run order.
  run_order(names, graph, out);
  return out;
}

}  // namespace sorbel
