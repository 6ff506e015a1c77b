#include "engine/sqltools/capability_matrix.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/doc/catalog.h"
#include "engine/readers/component_filters.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/sqltools/component_availability.h"
#include "engine/readers/component_programs.h"

namespace sorbel {

namespace {

const char* capability_flag_cell(bool flag) { return flag ? "yes" : "-"; }

std::string capability_list_cell(const std::vector<std::string>& items) {
  return items.empty() ? std::string("-") : fmt::format("{}", fmt::join(items, ", "));
}

bool entry_id_less(const CatalogEntry* a, const CatalogEntry* b) {
  return a->component < b->component;
}

// The entries of a filter, stably sorted by id.
template <class View>
std::vector<const CatalogEntry*> entries_sorted_by_id(View&& view) {
  std::vector<const CatalogEntry*> out;
  for (const CatalogEntry& e : view) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), entry_id_less);
  return out;
}

using ProgramNeeds = std::map<std::string, ComponentProgramNeed>;

// What the entries need beyond this build, each checked once.
ProgramNeeds program_needs_of(const std::vector<CatalogEntry>& entries) {
  ProgramNeeds out;
  for (const CatalogEntry& e : entries)
    if (e.availability == "available" || e.availability == "needs-program")
      if (auto need = component_program_need(e.component)) out.emplace(e.component, std::move(*need));
  return out;
}

// The lines under the text table: each need, the components that have it, and whether it was
// found.
std::string program_need_lines(const std::vector<CatalogEntry>& entries, const ProgramNeeds& needs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;  // "needs - found" -> ids
  for (const CatalogEntry& e : entries) {
    auto it = needs.find(e.component);
    if (it == needs.end()) continue;
    const std::string line = it->second.missing ? fmt::format("{}: not found ({})", it->second.needs, *it->second.missing)
                                                : fmt::format("{}: found", it->second.needs);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == line; });
    if (group == groups.end()) groups.push_back({line, {e.component}});
    else group->second.push_back(e.component);
  }
  if (groups.empty()) return {};
  std::string out = "\nNeeded beyond this build:\n";
  for (const auto& [line, ids] : groups) out += fmt::format("  {}: {}\n", fmt::join(ids, ", "), line);
  return out;
}

}  // namespace

std::vector<CatalogEntry> capability_entries(const std::optional<std::filesystem::path>& workspace,
                                             bool on_this_machine) {
  std::vector<CatalogEntry> entries =
      load_component_catalog().value_or(std::vector<CatalogEntry>{});
  // The catalog says what it offers; whether this build runs it here is component_runtime's
  // answer, the same that `validate` gives.
  for (CatalogEntry& e : entries)
    e.availability = component_availability_name(
        on_this_machine
            ? component_runtime(e.component, e.availability, extension_route_of(e.component, e.extensions)).availability
            : component_availability(e.component, e.availability));
  // On this machine, a component whose program or driver is missing does not run here.
  if (on_this_machine)
    for (auto& [id, need] : program_needs_of(entries))
      if (need.missing)
        for (CatalogEntry& e : entries)
          if (e.component == id) e.availability = "needs-program";
  if (!workspace) return entries;
  for (const JsonValue& component : external_components_json(*workspace))
    entries.push_back(build_catalog_entry(*component));
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const CatalogEntry& a, const CatalogEntry& b) { return a.component < b.component; });
  return entries;
}

std::vector<CatalogEntry> entries_of_kind(const std::vector<CatalogEntry>& entries,
                                          const std::string& kind) {
  std::vector<CatalogEntry> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const CatalogEntry& e) { return e.kind == kind; });
  return out;
}

std::string capability_path(const CatalogEntry& e) {
  // Its program or driver is not on this machine (capability_entries): it runs on no path here.
  if (e.availability == "needs-program") return component_path_name(ComponentPath::Unavailable);
  return component_path_name(
      component_runtime(e.component, e.availability, extension_route_of(e.component, e.extensions)).path);
}

std::string capability_text_table(const std::vector<CatalogEntry>& entries) {
  std::string out = fmt::format("{:<26} {:<10} {:<15} {:<11} {:<5} {:<5} {:<5} {:<5} write modes\n",
                                "component", "kind", "availability", "path", "sql", "incr", "push", "rej");
  for (const CatalogEntry& e : entries)
    out += fmt::format("{:<26} {:<10} {:<15} {:<11} {:<5} {:<5} {:<5} {:<5} {}\n", e.component, e.kind,
                       e.availability, capability_path(e), capability_flag_cell(e.customSql),
                       capability_flag_cell(e.incremental), capability_flag_cell(e.pushdown),
                       capability_flag_cell(e.rejectOutput), fmt::join(e.writeModes, "/"));
  out += fmt::format("\n{} component(s)\n", entries.size());
  out += program_need_lines(entries, program_needs_of(entries));
  return out;
}

std::string capability_json(const std::vector<CatalogEntry>& entries) {
  Json doc = Json::object();
  doc["schemaVersion"] = 1;
  doc["command"] = "capabilities";
  doc["count"] = entries.size();
  Json list = Json::array();
  const ProgramNeeds needs = program_needs_of(entries);
  for (const CatalogEntry& e : entries) {
    Json entry = catalog_entry_json(e);
    entry["path"] = capability_path(e);
    if (auto need = needs.find(e.component); need != needs.end()) {
      entry["needs"] = need->second.needs;
      entry["found"] = !need->second.missing.has_value();
      if (need->second.missing) entry["missing"] = *need->second.missing;
    }
    list.push_back(std::move(entry));
  }
  doc["components"] = std::move(list);
  return json_to_pretty(doc) + "\n";
}

std::string capability_markdown(const std::vector<CatalogEntry>& entries) {
  std::string md = "# Component capability matrix\n\n";
  md +=
      "Generated by `sorbel-runner capabilities --markdown`. Do not edit by hand: this file is "
      "regenerated and diffed in CI, so an edit here is reverted and a component change that is "
      "not exported fails the build.\n\n";
  const auto available = std::count_if(entries.begin(), entries.end(), component_is_available);
  md += fmt::format("{} components, {} available.\n", entries.size(), available);

  md += "\n## Sources\n\nWhat a source can be asked to do.\n\n";
  md += "| Component | Custom SQL | Incremental | Pushdown | Chunking | Dialect | Rejects |\n";
  md += "|---|---|---|---|---|---|---|\n";
  for (const CatalogEntry& e : available_components_of_kind(entries, "source"))
    md += fmt::format("| `{}` | {} | {} | {} | {} | {} | {} |\n", e.component,
                      capability_flag_cell(e.customSql), capability_flag_cell(e.incremental),
                      capability_flag_cell(e.pushdown), capability_list_cell(e.chunking),
                      e.dialect ? chunk_dialect_name(*e.dialect) : "-",
                      capability_flag_cell(e.rejectOutput));

  md += "\n## Sinks\n\nHow a sink writes, and what it does with rows it cannot.\n\n";
  md += "| Component | Write modes | Rejects | Artifact I/O |\n|---|---|---|---|\n";
  for (const CatalogEntry& e : available_components_of_kind(entries, "sink"))
    md += fmt::format("| `{}` | {} | {} | {} |\n", e.component, capability_list_cell(e.writeModes),
                      capability_flag_cell(e.rejectOutput), capability_flag_cell(e.artifactIo));

  md +=
      "\n## Authentication\n\nComponents that take credentials. A saved connection keeps them out "
      "of the pipeline file; an inline credential does not.\n\n";
  md += "| Component | Kind | Saved connection | Inline credentials |\n|---|---|---|---|\n";
  for (const CatalogEntry* e : entries_sorted_by_id(components_with_credentials(entries)))
    md += fmt::format("| `{}` | {} | {} | {} |\n", e->component, e->kind,
                      capability_flag_cell(e->connectionRef), capability_flag_cell(e->credentials));

  md +=
      "\n## Runtime dependencies\n\nDuckDB extensions a component's prelude loads. These are what "
      "an offline bundle must embed, which is why the bundler asks the engine for them rather than "
      "keeping its own list.\n\n";
  md += "| Component | Extensions |\n|---|---|\n";
  for (const CatalogEntry* e : entries_sorted_by_id(components_with_extensions(entries)))
    md += fmt::format("| `{}` | {} |\n", e->component, fmt::join(e->extensions, ", "));

  md +=
      "\n## Execution side effects\n\nWhat running a component does beyond producing rows. Each is "
      "read from the engine function that already decides it, so this table cannot disagree with "
      "what the policy enforces. Only components with a side effect are listed; the rest have "
      "none.\n\n";
  md += "| Component | Advances durable state | Runs a process |\n|---|---|---|\n";
  for (const CatalogEntry* e : entries_sorted_by_id(components_with_side_effects(entries)))
    md += fmt::format("| `{}` | {} | {} |\n", e->component, capability_flag_cell(e->advancesState),
                      capability_flag_cell(e->executesProcess));
  return md;
}

std::expected<std::string, std::string> capability_report(
    const std::optional<std::filesystem::path>& workspace, const std::optional<std::string>& kind,
    CapabilityFormat format) {
  // The Markdown is committed and compared in CI: it says what the build offers, the same on
  // every machine.
  if (format == CapabilityFormat::Markdown) return capability_markdown(capability_entries(workspace, false));
  std::vector<CatalogEntry> entries = capability_entries(workspace);
  if (kind) entries = entries_of_kind(entries, *kind);
  if (entries.empty()) return std::unexpected(std::string("no components matched"));
  return format == CapabilityFormat::Json ? capability_json(entries)
                                          : capability_text_table(entries);
}

}  // namespace sorbel
