#include "engine/lineage/affected_command.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/utf8.h"
#include "engine/doc/doc_reader.h"
#include "engine/lineage/git_workspace.h"
#include "engine/lineage/revision_pipelines.h"
#include "engine/lineage/workspace_scan.h"
#include "engine/plan/plan_cache.h"

namespace sorbel {

namespace {

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

void add_lines(std::string_view text, std::vector<std::string>& into) {
  LineCursor lines{text};
  while (auto line = next_nonempty_line(lines)) into.push_back(std::move(*line));
}

std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Files the engine writes for itself while it runs and keeps records (run locks, the receipt
// index, event and state ledgers, caches): they change with every run and are no input of
// any pipeline, so they are never a change worth reporting. The workspace's own settings in
// .sorbel (policy, pools, settings, keys, environments) are not among them.
bool is_engine_record_path(std::string_view path) {
  constexpr std::string_view kRecordFolders[] = {".sorbel/locks/", ".sorbel/chunks/", ".sorbel/backfills/",
                                                 ".sorbel/sorbel_cache/", ".sorbel/releases/"};
  constexpr std::string_view kRecordFiles[] = {
      ".sorbel/receipt-index",     ".sorbel/materializations.ndjson", ".sorbel/materializations.pruned",
      ".sorbel/occurrences.ndjson", ".sorbel/freshness.json",          ".sorbel/alert-state.json",
      ".sorbel/deliveries.json",   ".sorbel/catalog.json"};
  for (std::string_view folder : kRecordFolders)
    if (path.starts_with(folder)) return true;
  for (std::string_view file : kRecordFiles)
    if (path == file) return true;
  return false;
}

// The workspace-wide input a changed path is, if any.
std::optional<WorkspaceInputChange> workspace_input_change(const std::filesystem::path& workspace,
                                                           const std::string& path,
                                                           const std::string& base,
                                                           const std::string& head) {
  const std::string name = file_name_of(path);
  if (name == "plans.json" || name == "sorbel.json") return WorkspaceInputChange{path, {}};
  if (!path.starts_with("contexts/") || !path.ends_with(".json")) return std::nullopt;
  const auto side = [&](const std::string& revision) {
    auto text = read_file_at_revision(workspace, revision, path);
    return text ? read_context_variables(*text) : FingerprintMap{};
  };
  const FingerprintMap before = side(base);
  const FingerprintMap after = side(head);
  std::vector<std::string> keys;
  ChangedKeyCursor cursor(before, after);
  while (auto key = next_changed_key(cursor)) keys.push_back(std::move(*key));
  sort_unique(keys);
  if (keys.empty()) return std::nullopt;
  return WorkspaceInputChange{path, std::move(keys)};
}

std::vector<std::string> names_of(const std::vector<NamedPipelineDoc>& docs) {
  std::vector<std::string> names;
  names.reserve(docs.size());
  for (const NamedPipelineDoc& d : docs) names.push_back(d.id);
  return names;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

Json texts_value(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

Json reason_value(const Reason& reason) {
  Json out = Json::object();
  out["kind"] = reason_kind_name(reason.kind);
  switch (reason.kind) {
    case ReasonKind::Added:
    case ReasonKind::Changed:
      break;
    case ReasonKind::Downstream:
      out["path"] = texts_value(reason.path);
      break;
    case ReasonKind::Child:
      out["path"] = texts_value(reason.path);
      out["node"] = reason.node;
      break;
    case ReasonKind::Shared:
      out["input"] = reason.input;
      out["key"] = reason.key ? Json(*reason.key) : Json(nullptr);
      break;
    case ReasonKind::Uncertain:
      out["node"] = reason.node;
      out["why"] = reason.why;
      break;
  }
  return out;
}

}  // namespace

FingerprintMap read_context_variables(std::string_view text) {
  FingerprintMap out;
  auto doc = parse_json_text(strip_bom(text));
  if (!doc || !doc->is_object()) return out;
  auto variables = doc->find("variables");
  if (variables == doc->end() || !variables->is_array()) return out;
  for (const Json& v : *variables) {
    if (!v.is_object()) continue;
    auto key = v.find("key");
    if (key == v.end() || !key->is_string()) continue;
    auto value = v.find("value");
    const std::string rendered = value == v.end() ? std::string() : json_to_compact(*value);
    out[key->get<std::string>()] = siphash13(rendered);
  }
  return out;
}

std::expected<AffectedResult, std::string> run_affected_command(
    const std::filesystem::path& workspace, const std::string& base, const std::string& head,
    bool include_uncertain) {
  AffectedResult result;
  auto base_docs = list_pipelines_at_revision(workspace, base);
  if (!base_docs) return std::unexpected(fmt::format("cannot read {}: {}", base, base_docs.error()));

  std::vector<NamedPipelineDoc> head_docs;
  if (!head.empty()) {
    auto listed = list_pipelines_at_revision(workspace, head);
    if (!listed) return std::unexpected(fmt::format("cannot read {}: {}", head, listed.error()));
    head_docs = std::move(*listed);
  } else {
    for (LoadedPipeline& p : load_workspace_pipelines(workspace)) {
      result.pipeline_files[p.id] = p.path;
      head_docs.push_back({std::move(p.id), std::move(p.doc)});
    }
  }
  const Catalog touches = node_asset_touches(head_docs);

  // Both revisions were checked when their pipelines were listed; "--end-of-options" keeps
  // git from reading either as an option all the same.
  std::vector<std::string> diff_args = {"diff", "--name-only", "--relative", "--end-of-options",
                                        base};
  if (!head.empty()) diff_args.push_back(head);
  diff_args.push_back("--");
  diff_args.push_back(".");
  auto diff = run_git(workspace, diff_args);
  if (!diff) return std::unexpected(diff.error());
  std::vector<std::string> changed;
  add_lines(*diff, changed);
  if (head.empty()) {
    // Untracked files are part of the working tree's change; a failure here only means they
    // are not counted.
    if (auto untracked = run_git(workspace, {"ls-files", "--others", "--exclude-standard"}))
      add_lines(*untracked, changed);
  }
  std::erase_if(changed, [](const std::string& path) { return is_engine_record_path(path); });
  sort_unique(changed);

  std::vector<WorkspaceInputChange> inputs;
  std::vector<std::string> input_paths;
  for (const std::string& path : changed) {
    if (auto change = workspace_input_change(workspace, path, base, head)) {
      input_paths.push_back(change->path);
      inputs.push_back(std::move(*change));
    }
  }

  const std::vector<std::string> base_names = names_of(*base_docs);
  const std::vector<std::string> head_names = names_of(head_docs);
  UnownedFileCursor unowned{changed, input_paths, base_names, head_names};
  while (auto path = next_unowned_changed_file(unowned))
    result.unclassified.push_back(std::move(*path));
  sort_unique(result.unclassified);

  result.selection = compute_affected_set(*base_docs, head_docs, touches, inputs,
                                          include_uncertain);
  result.selection.base = base;
  result.selection.head = head.empty() ? std::string("working tree") : head;
  return result;
}

AffectedFiles affected_pipeline_files(const AffectedResult& result) {
  std::vector<std::string> names = result.selection.order;
  for (const Selected& s : result.selection.selected)
    if (std::find(names.begin(), names.end(), s.pipeline) == names.end())
      names.push_back(s.pipeline);
  AffectedFiles out;
  for (const std::string& name : names) {
    auto file = result.pipeline_files.find(name);
    if (file == result.pipeline_files.end())
      out.missing.push_back(name);
    else
      out.files.push_back(file->second.string());
  }
  return out;
}

std::vector<std::string> unreadable_pipeline_files(const AffectedResult& result,
                                                   const std::filesystem::path& workspace) {
  std::vector<std::string> files;
  if (result.selection.removed.empty()) return files;
  const std::set<std::string> removed(result.selection.removed.begin(),
                                      result.selection.removed.end());
  for (const std::filesystem::path& file : list_workspace_pipeline_files(workspace))
    if (removed.contains(utf8_lossy(file.stem().native()))) files.push_back(file.string());
  return files;
}

std::string reason_text(const Reason& reason) {
  switch (reason.kind) {
    case ReasonKind::Added: return "added";
    case ReasonKind::Changed: return "changed";
    case ReasonKind::Downstream: return joined(reason.path, " -> ");
    case ReasonKind::Child:
      return fmt::format("{} (at {})", joined(reason.path, " -> "), reason.node);
    case ReasonKind::Shared:
      return reason.key ? fmt::format("{}: {} changed", reason.input, *reason.key)
                        : fmt::format("{} changed", reason.input);
    case ReasonKind::Uncertain:
      return fmt::format("uncertain: {} - {}", reason.node, reason.why);
  }
  return {};
}

std::string affected_text(const AffectedResult& result) {
  const Selection& s = result.selection;
  std::string out = fmt::format("affected against {} (head: {})\n\n", s.base, s.head);
  if (s.selected.empty()) out += "  nothing\n";
  for (const Selected& selected : s.selected) {
    bool first = true;
    for (const Reason& reason : selected.reasons) {
      out += fmt::format("  {:<28} {}\n", first ? selected.pipeline : std::string(),
                         reason_text(reason));
      first = false;
    }
  }
  if (!s.removed.empty())
    out += fmt::format("\ndeleted (cannot be run): {}\n", joined(s.removed, ", "));
  if (!s.order.empty()) out += fmt::format("\nrun order: {}\n", joined(s.order, ", "));
  if (!s.cycles.empty())
    out += fmt::format("no order possible, these depend on each other: {}\n",
                       joined(s.cycles, ", "));
  if (!s.uncertain.empty()) {
    const bool included = std::any_of(s.selected.begin(), s.selected.end(),
                                      [](const Selected& x) { return x.uncertain; });
    out += fmt::format("\nunresolved dependencies ({}):\n",
                       included ? "included" : "not included; pass --include-uncertain");
    for (const Uncertainty& u : s.uncertain)
      out += fmt::format("  {:<28} {} - {}\n", u.pipeline, u.node, u.why);
  }
  if (!result.unclassified.empty()) {
    out += "\nchanged, and not modelled as an input to any pipeline:\n";
    for (const std::string& path : result.unclassified) out += fmt::format("  {}\n", path);
  }
  out += fmt::format("\n{} selected, {} deleted, {} unresolved\n", s.selected.size(),
                     s.removed.size(), s.uncertain.size());
  return out;
}

std::string affected_json(const AffectedResult& result) {
  const Selection& s = result.selection;
  Json out = Json::object();
  out["schemaVersion"] = s.schemaVersion;
  out["base"] = s.base;
  out["head"] = s.head;
  Json selected = Json::array();
  for (const Selected& x : s.selected) {
    Json entry = Json::object();
    entry["pipeline"] = x.pipeline;
    Json reasons = Json::array();
    for (const Reason& r : x.reasons) reasons.push_back(reason_value(r));
    entry["reasons"] = std::move(reasons);
    entry["uncertain"] = x.uncertain;
    selected.push_back(std::move(entry));
  }
  out["selected"] = std::move(selected);
  out["removed"] = texts_value(s.removed);
  out["order"] = texts_value(s.order);
  out["cycles"] = texts_value(s.cycles);
  Json uncertain = Json::array();
  for (const Uncertainty& u : s.uncertain) {
    Json entry = Json::object();
    entry["pipeline"] = u.pipeline;
    entry["node"] = u.node;
    entry["why"] = u.why;
    uncertain.push_back(std::move(entry));
  }
  out["uncertain"] = std::move(uncertain);
  out["unclassified"] = texts_value(result.unclassified);
  return json_to_pretty(out) + "\n";
}

}  // namespace sorbel
