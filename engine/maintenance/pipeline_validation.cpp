#include "engine/maintenance/pipeline_validation.h"

#include "engine/doc/node_props.h"
#include "engine/plan/layers/extension_route.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <variant>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/placeholders/names.h"
#include "engine/exec/loop/run_plans.h"
#include "engine/exec/properties/lint.h"
#include "engine/plan/reach_check.h"
#include "engine/sqltools/pipeline_sql_check.h"
#include "engine/sqltools/sql_check_command.h"
#include "engine/exec/properties/values.h"
#include "engine/incremental/partition_plan.h"
#include "engine/records/forms/run_forms.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/records/report_writers.h"
#include "engine/orchestration/subscriptions/subscriptions.h"
#include "engine/readers/catalog_entries.h"
#include "engine/sqltools/checked_pipeline_file.h"
#include "engine/sqltools/component_availability.h"
#include "engine/sqltools/sql_export.h"

namespace sorbel {

namespace {

constexpr std::string_view kValidateCommand = "validate";

// What validating one pipeline file found, under the name it is shown by.
struct PipelineValidation : PipelineCheck {
  std::string display;
};

// The folder connection references are read from: the one given for all pipelines, else the
// file's own folder (the current one for a bare file name).
std::filesystem::path validation_workspace(const ValidateRequest& request,
                                           const std::string& file) {
  if (request.workspace) return *request.workspace;
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// One finding per placeholder in a node's properties that nothing a run knows of fills: no
// parameter the document declares, no partition parameter (a backfill fills those), no variable
// of the workspace's contexts and none a ctl.setvar node sets. Such a text reaches the node as
// written, and whatever reads it fails there (a filter comparing a date with "${window_start}").
// The finding does not fail the check: a run may still be given the value with --param.
void add_unfilled_placeholders(const PipelineDoc& doc, const Json& document, const std::filesystem::path& workspace,
                               std::vector<Finding>& findings) {
  std::set<std::string> filled;
  for (const auto& [name, spec] : doc.parameters) filled.insert(name);
  if (auto def = deserialize_partition_def(document); def && *def) {
    if (const auto* time = std::get_if<TimePartition>(&**def)) {
      filled.insert(time->parameterStart);
      filled.insert(time->parameterEnd);
    } else if (const auto* keys = std::get_if<StaticPartition>(&**def)) {
      filled.insert(keys->parameter);
    }
  }
  for (auto& [name, value] : build_context_vars(workspace)) filled.insert(name);
  for (const std::string& name : runtime_variable_names(doc.nodes)) filled.insert(name);
  for (const PipelineNode& node : doc.nodes) {
    if (!node.data.componentId || node.data.disabled.value_or(false) || !node.data.properties) continue;
    std::set<std::string> names;
    collect_placeholder_names(node.data.properties->get(), names);
    for (const std::string& name : names) {
      if (filled.contains(name)) continue;
      Finding f;
      f.code = "unfilled_placeholder";
      f.node = node.id;
      f.component = *node.data.componentId;
      f.label = node.data.label;
      f.message = fmt::format(
          "${{{0}}} is filled by no parameter this pipeline declares, no partition parameter and no workspace "
          "context variable, so a run passes the text on as written unless it is given --param {0}=VALUE",
          name);
      findings.push_back(std::move(f));
    }
  }
}

namespace {

// Each SQL node bound against DuckDB, as `sql check` binds it (its inputs' columns from the
// nodes above, a file source's from the file's head): a statement DuckDB refuses is a failing
// finding on its node; a pipeline whose SQL could not be bound at all (no DuckDB program) is
// said so, without failing, since validate otherwise needs none.
void add_sql_bind_findings(const ValidateRequest& request, const std::string& file, const PipelineDoc& doc,
                           std::vector<Finding>& findings) {
  SqlCheckRequest bind;
  bind.pipeline = file;
  bind.workspace = validation_workspace(request, file).string();
  auto analyses = check_pipeline_file_sql(bind);
  if (!analyses) {
    findings.push_back({"sql_not_bound", "", "", std::nullopt, std::nullopt,
                        fmt::format("the SQL was not bound against DuckDB: {}", analyses.error()), false});
    return;
  }
  for (const NodeAnalysis& a : *analyses)
    for (const Diagnostic& d : a.diagnostics) {
      if (d.kind == "hint") continue;
      Finding f{"sql_does_not_bind", a.nodeId, a.component, std::nullopt, std::nullopt, format_diagnostic(d), true};
      for (const PipelineNode& node : doc.nodes)
        if (node.id == a.nodeId) f.label = node.data.label;
      findings.push_back(std::move(f));
    }
}

}  // namespace

PipelineValidation validate_pipeline_file(const ValidateRequest& request, const std::string& file) {
  PipelineValidation check;
  check.display = file;
  Json value;
  auto doc = read_checked_pipeline_file(file, &value);
  if (!doc) {
    check.error = std::move(doc.error());
    return check;
  }
  // A connection file that is not there fails the run before it starts, and so fails here, in
  // the run's words. One that cannot be merged for want of a key this machine lacks is left to
  // the run: validating must not need the run's secrets.
  if (request.check_connections) {
    if (auto there = request.check_connections(validation_workspace(request, file), *doc); !there) {
      check.error = there.error().message();
      return check;
    }
  }
  if (request.merge_connections)
    (void)request.merge_connections(validation_workspace(request, file), *doc);
  static_cast<PipelineCheck&>(check) = validate_pipeline_document(*doc, value, validation_workspace(request, file));
  if (request.sql && !check.error) add_sql_bind_findings(request, file, *doc, check.findings);
  return check;
}

void add_validation_entries(const PipelineValidation& check, std::vector<ReportFinding>& entries) {
  if (check.error) {
    entries.push_back({check.display, "compile", false, *check.error, {}, {}, {}});
  } else {
    entries.push_back(
        {check.display, "compile", true, fmt::format("{} stages", check.stages.size()), {}, {}, {}});
  }
  if (check.partition_problem)
    entries.push_back({check.display, "partition", false, *check.partition_problem, {}, {}, {}});
  for (const Finding& f : check.findings)
    entries.push_back({check.display, f.code, !f.fails, fmt::format("{}: {}", finding_subject(f), f.message),
                       {}, {}, {}});
}

Json validation_result_object(const PipelineValidation& check, bool with_sql) {
  Json result = Json::object();
  result["pipeline"] = check.display;
  result["ok"] = !check.failed();
  if (check.error) {
    result["error"] = *check.error;
  } else {
    result["stages"] = check.stages.size();
  }
  if (check.partition_problem) result["partition"] = *check.partition_problem;
  if (!check.findings.empty()) {
    Json properties = Json::array();
    for (const Finding& f : check.findings) properties.push_back(finding_to_json(f));
    result["properties"] = std::move(properties);
  }
  if (with_sql && !check.error) result["sql"] = stage_sql_list_to_value(check.stages);
  return result;
}

std::string validation_text_block(const PipelineValidation& check, bool with_sql) {
  std::string out;
  const std::size_t dead = check.dead_properties();
  const std::size_t wrong = check.value_problems();
  const std::size_t sql = check.sql_problems();
  const std::string sql_part = sql == 0 ? std::string() : fmt::format(", {} SQL errors", sql);
  if (check.error)
    out = fmt::format("FAIL  {}\n      {}\n", check.display, *check.error);
  else if (dead == 0 && wrong == 0 && (check.partition_problem || sql > 0))
    out = fmt::format("FAIL  {}  ({} stages{})\n", check.display, check.stages.size(), sql_part);
  else if (dead == 0 && wrong == 0)
    out = fmt::format("ok    {}  ({} stages)\n", check.display, check.stages.size());
  else if (wrong == 0)
    out = fmt::format("FAIL  {}  ({} stages, {} dead properties{})\n", check.display,
                      check.stages.size(), dead, sql_part);
  else
    out = fmt::format("FAIL  {}  ({} stages, {} dead properties, {} invalid or missing values{})\n",
                      check.display, check.stages.size(), dead, wrong, sql_part);
  if (check.partition_problem) out += fmt::format("      partition {}\n", *check.partition_problem);
  for (const Finding& f : check.findings) {
    if (f.node.empty()) out += fmt::format("      {}: {}\n", f.code, f.message);  // of the whole pipeline
    else out += fmt::format("      {} {}: {}\n", f.code, finding_subject(f), f.message);
  }
  if (with_sql && !check.error) {
    for (const StageSql& stage : check.stages) {
      const std::string_view sql = trim_view(stage.sql);
      if (!sql.empty()) out += fmt::format("      -- {}\n      {}\n", stage.node_id, sql);
    }
  }
  return out;
}

// The trigger loops of the current folder's subscriptions, each as one failing entry. A
// subscriptions file that cannot be read fails as well: the console would skip it without a
// word, so a CI gate is the one place where it can be seen.
std::uint64_t check_trigger_loops(std::vector<ReportFinding>& entries, bool text,
                                  const std::function<void(std::string_view)>& print) {
  const std::filesystem::path here = ".";
  auto subscriptions = load_subscriptions(here);
  if (!subscriptions) {
    entries.push_back({std::string(kValidateSubscriptionsEntry), "subscriptions", false,
                       subscriptions.error(), {}, {}, {}});
    if (text) print(fmt::format("FAIL  {}\n      {}\n", kValidateSubscriptionsEntry, subscriptions.error()));
    return 1;
  }
  if (subscriptions->empty()) return 0;
  auto catalog = load_or_build_catalog(here);
  if (!catalog) return 0;
  std::uint64_t failures = 0;
  for (const std::vector<std::string>& loop : find_subscription_cycles(catalog->touches, *subscriptions)) {
    const std::string rendered = fmt::format("{}", fmt::join(loop, " -> "));
    ++failures;
    entries.push_back({std::string(kValidateSubscriptionsEntry), "trigger-cycle", false,
                       fmt::format("these pipelines would trigger each other forever: {}. Narrow the "
                                   "assets a subscription matches, or set a producer, so the chain "
                                   "does not come back to where it started.",
                                   rendered),
                       {}, {}, {}});
    if (text)
      print(fmt::format("FAIL  {}\n      trigger loop: {}\n", kValidateSubscriptionsEntry, rendered));
  }
  return failures;
}

}  // namespace

std::size_t PipelineCheck::dead_properties() const {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const Finding& f) {
    return f.fails && f.code == "unknown_component_property";
  }));
}

std::size_t PipelineCheck::value_problems() const {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const Finding& f) {
    return f.fails && f.code != "unknown_component_property" && f.code != "sql_does_not_bind";
  }));
}

std::size_t PipelineCheck::sql_problems() const {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const Finding& f) {
    return f.fails && f.code == "sql_does_not_bind";
  }));
}

std::vector<std::string> PipelineCheck::failure_texts() const {
  std::vector<std::string> texts;
  if (error) texts.push_back(*error);
  if (partition_problem) texts.push_back(fmt::format("partition {}", *partition_problem));
  for (const Finding& f : findings)
    if (f.fails) texts.push_back(fmt::format("{}: {}", finding_subject(f), f.message));
  return texts;
}

PipelineCheck validate_pipeline_document(const PipelineDoc& doc, const Json& document,
                                         const std::filesystem::path& workspace) {
  PipelineCheck check = check_pipeline_doc(doc);
  // What its stages touch, judged as a run judges it: a pipeline a run refuses for its targets
  // does not validate.
  if (!check.error) {
    if (auto plan = build_full_plan(doc); plan) {
      if (auto refused = plan_reach_refusal(plan->stages, ReachRules{workspace, false, nullptr}))
        check.error = EngineError::config(*refused).display();
    }
  }
  add_unfilled_placeholders(doc, document, workspace, check.findings);
  check.partition_problem = partition_block_problem(document);
  return check;
}

std::string PipelineCheck::failure_text(const std::vector<PipelineNode>& nodes) const {
  if (error) return *error;
  if (partition_problem) return *partition_problem;
  std::vector<Finding> failing;
  for (const Finding& f : findings)
    if (f.fails) failing.push_back(f);
  return failing.empty() ? std::string() : property_value_failure_text(nodes, failing);
}

PipelineCheck check_pipeline_doc(const PipelineDoc& doc) {
  PipelineCheck check;
  // The property findings are kept when the compile fails too: a value the component does not
  // take often explains the compile error that follows from it.
  check.findings = lint_pipeline_properties(doc.nodes);
  // What component_runtime says of each node, as `capabilities` says it of its component: a node
  // that needs a runtime this build lacks is refused before anything else is said about it; a
  // node whose SQL needs a DuckDB extension that cannot be loaded here, and that the engine's own
  // layer does not run, compiles, but a run here refuses it in these words
  // (unavailable_extension_refusal): said, without failing the check, since another machine (or
  // a run allowed to download) may have the extension.
  for (const PipelineNode& node : doc.nodes) {
    if (!node.data.componentId || node.data.disabled.value_or(false)) continue;
    const std::string& id = *node.data.componentId;
    // Ids the catalog does not list are left to the compile, which names the nearest one.
    const CatalogEntry* entry = find_catalog_entry(id);
    const NodeExtensionRoute route = node_extension_route(id, node_props(node));
    const ComponentRuntime runtime =
        component_runtime(id, entry != nullptr ? std::string_view(entry->availability) : std::string_view("available"),
                          route);
    if (entry != nullptr && runtime.availability != ComponentAvailability::Available &&
        runtime.availability != ComponentAvailability::NeedsExtension) {
      std::string text = fmt::format("{}: {} is not available in this build yet",
                                     node_display_name(node.data.label, id, node.id), id);
      if (runtime.availability != ComponentAvailability::NotInBuild)
        text += fmt::format(": the catalog lists it as {}", component_availability_name(runtime.availability));
      check.error = EngineError::unsupported(text).display();
      return check;
    }
    if (runtime.path != ComponentPath::Unavailable) continue;
    Finding f;
    f.code = "extension_unavailable";
    f.node = node.id;
    f.component = id;
    f.label = node.data.label;
    f.message = route_refusal_text(id, route);
    check.findings.push_back(std::move(f));
  }
  auto stages = export_pipeline_sql(doc);
  if (!stages) {
    check.error = stages.error().display();
    return check;
  }
  check.stages = std::move(*stages);
  return check;
}

std::optional<std::string> partition_block_problem(const Json& document) {
  auto def = deserialize_partition_def(document);
  if (!def) return def.error();
  if (!*def) return std::nullopt;
  const Json& block = document.at("partition");
  const std::string type = block.at("type").get<std::string>();
  const std::vector<std::string_view> members = partition_members(type);
  for (const auto& [member, ignored] : block.items()) {
    if (std::find(members.begin(), members.end(), member) != members.end()) continue;
    return fmt::format("`partition.{}` is not read by a {} partition: it takes {}", member, type,
                       fmt::join(members, ", "));
  }
  return std::nullopt;
}

std::vector<std::string> list_pipeline_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const std::filesystem::directory_entry& entry : it) {
    if (entry.path().extension() == ".json") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> files;
  files.reserve(found.size());
  for (const auto& p : found) files.push_back(p.string());
  return files;
}

std::uint64_t validate_pipelines(const ValidateRequest& request,
                                 const std::function<void(std::string_view)>& print) {
  const bool text = request.output == ValidateOutput::Text;
  std::uint64_t failures = 0;
  std::vector<ReportFinding> entries;
  Json results = Json::array();
  for (const std::string& file : request.pipelines) {
    const PipelineValidation check = validate_pipeline_file(request, file);
    if (check.failed()) ++failures;
    add_validation_entries(check, entries);
    if (text)
      print(validation_text_block(check, request.sql));
    else
      results.push_back(validation_result_object(check, request.sql));
  }

  failures += check_trigger_loops(entries, text, print);

  switch (request.output) {
    case ValidateOutput::Junit:
      print(write_junit_report(kValidateCommand, entries) + "\n");
      break;
    case ValidateOutput::Sarif:
      print(write_sarif_report(kValidateCommand, entries) + "\n");
      break;
    case ValidateOutput::Json: {
      Json extra = Json::object();
      extra["results"] = std::move(results);
      print(write_json_report(kValidateCommand, entries, extra) + "\n");
      break;
    }
    case ValidateOutput::Text:
      print(fmt::format("\n{} pipeline(s) checked, {} failed\n", request.pipelines.size(),
                        failures));
      break;
  }
  return failures;
}

}  // namespace sorbel
