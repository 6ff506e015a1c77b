#include "engine/import/components/nodes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/import/components/mapping.h"
#include "engine/import/components/rows.h"
#include "engine/import/mapper/expressions.h"
#include "engine/import/mapper/lookup_join_keys.h"
#include "engine/import/mapper/output_routing.h"

namespace sorbel {
namespace {

// The metadata columns of a delimited-file source as its schema, typed as the job reads them. A
// date whose pattern holds a time of day is a timestamp, read with the node's timestampFormat.
std::vector<Column> delimited_source_schema(const TalendComponent& c) {
  std::vector<Column> schema;
  for (const TalendColumn& col : c.columns) {
    Column out;
    out.name = col.name;
    out.type = delimited_read_type(col);
    if (col.type == "id_Date") {
      auto date = legacy_date_format(col);
      out.type = date && date->timestamp ? ColumnType::Timestamp : ColumnType::Date;
    }
    out.nullable = true;
    schema.push_back(std::move(out));
  }
  return schema;
}

constexpr std::string_view kCrossLookupKey = "(TRUE)";

// The catalog component (id and label) that does the work of a legacy component the import does
// not translate, for the user who replaces its placeholder.
std::optional<std::string> catalog_hint(std::string_view component_name) {
  struct Hint {
    std::string_view legacy, catalog;
  };
  static constexpr Hint kHints[] = {
      {"tJoin", "xf.join (Join)"},
      {"tDenormalize", "xf.denorm (Denormalize)"},
      {"tDenormalizeSortedRow", "xf.denorm (Denormalize)"},
      {"tSampleRow", "xf.sample (Sample)"},
      {"tReplace", "xf.text.replace (Replace)"},
      {"tUnpivotRow", "xf.unpivot (Unpivot)"},
      {"tSplitRow", "xf.unpivot (Unpivot)"},
      {"tPivotToColumnsDelimited", "xf.pivot (Pivot)"},
      {"tSchemaComplianceCheck", "qa.schemavalidate (Schema Validate)"},
      {"tFuzzyMatch", "qa.match (Record Match)"},
      {"tMatchGroup", "qa.matchgroup (Match Groups)"},
      {"tAddCRCRow", "xf.row_hash (Row Hash)"},
      {"tExtractRegexFields", "xf.regex.extract (Regex Extract)"},
      {"tExtractJSONFields", "xf.json.path (JSONPath Extract)"},
  };
  for (const Hint& h : kHints)
    if (h.legacy == component_name) return std::string(h.catalog);
  return std::nullopt;
}

// A component whose settings come from the repository. A file's repository entry holds its
// path, separators and columns, which the job file keeps a copy of, so it is no connection
// whose host and credentials are missing.
ImportIssue repository_issue(const TalendComponent& c) {
  if (!c.params.contains("FILENAME")) return ImportIssue::Repository{c.uniqueName, c.componentName};
  return ImportIssue::Note{c.uniqueName,
                           fmt::format("the file settings of this {} come from the repository, and the copy of them "
                                       "this job file holds was imported. Check the path, separators and columns "
                                       "against the repository entry",
                                       c.componentName)};
}

void add_mapper_keys(const TalendComponent& c, std::string_view job_name, Json& props,
                     std::vector<ImportIssue>& issues) {
  if (!props.is_object()) props = Json::object();
  // A mapper with several outputs is split into a node per output, which reports what its own
  // expressions and filter lack; these, over every output, would report it again.
  std::vector<ImportIssue> split_reports;
  const bool split = c.outputTables.size() >= 2;
  props["expressions"] = mapper_expressions(c, c.outputEntries, job_name, split ? split_reports : issues);
  std::optional<MapperOutputRouting> routing;
  if (c.outputTables.size() == 1) {
    routing = mapper_output_routing(c, c.outputTables.front(), issues, job_name);
    if (routing->filter) props["filter"] = *routing->filter;
  }
  // The input tables' own filters, read into the routing and the joins, are reported here once
  // when they do not translate.
  for (std::size_t i = 0; i < c.inputTables.size(); ++i) mapper_input_filter(c, i, &issues);
  Json lookups = Json::array();
  for (const LookupJoinKey& key : lookup_join_keys(c, c.inputTables)) {
    const std::string port = "lookup_" + std::to_string(key.position);
    Json lookup = Json::object();
    lookup["port"] = port;
    // A lookup without keys pairs every row with every lookup row: a join on a condition that
    // always holds.
    lookup["leftKey"] = key.cross ? std::string(kCrossLookupKey) : key.leftKey;
    lookup["rightKey"] = key.cross && key.rightKey.empty() ? std::string(kCrossLookupKey) : key.rightKey;
    lookup["joinType"] = key.innerJoin ? "inner" : "left";
    for (const std::string& expression : key.untranslated)
      issues.push_back(ImportIssue::UntranslatedColumn{c.uniqueName, "the key matching " + port, expression});
    lookups.push_back(std::move(lookup));
  }
  if (!lookups.empty()) props["lookups"] = std::move(lookups);
  if (routing) apply_mapper_output_routing(*routing, props);
}

}  // namespace

std::vector<PipelineNode> component_nodes(const TalendJobModel& model, std::string_view job_name,
                                          std::vector<ImportIssue>& issues) {
  std::vector<PipelineNode> nodes;
  nodes.reserve(model.components.size());
  for (const TalendComponent& c : model.components) {
    if (auto type = c.params.find("PROPERTY:PROPERTY_TYPE"); type != c.params.end() && type->second == "REPOSITORY")
      issues.push_back(repository_issue(c));

    PipelineNode node;
    node.id = c.uniqueName;
    node.position = {c.x, c.y};
    auto mapping = map_talend_component_id(c.componentName, c.params);
    if (!mapping) {
      issues.push_back(ImportIssue::Unmapped{c.uniqueName, c.componentName});
      if (auto hint = catalog_hint(c.componentName))
        issues.emplace_back(ImportIssue::Note{
            c.uniqueName, fmt::format("the catalog's {} does the work of {}: replace the placeholder by it and set its "
                                      "settings from the job's",
                                      *hint, c.componentName)});
      else if (c.componentName.size() >= 2 && c.componentName[0] == 'c' && c.componentName[1] >= 'A' &&
               c.componentName[1] <= 'Z')
        issues.emplace_back(ImportIssue::Note{
            c.uniqueName, fmt::format("{} is a component of a route, which is not a job: routes are not imported",
                                      c.componentName)});
      node.type = "transform";
      node.data.label = c.componentName + " (unmapped)";
      nodes.push_back(std::move(node));
      continue;
    }
    mapping->componentId = settings_component_id(c, mapping->componentId);
    Json props = map_talend_component(c, mapping->componentId, model.contexts, issues);
    if (mapping->componentId == "xf.map" && c.componentName == "tMap") add_mapper_keys(c, job_name, props, issues);
    node.type = mapping->kind;
    node.data.label = c.uniqueName;
    node.data.componentId = mapping->componentId;
    node.data.properties = std::move(props);
    if (mapping->componentId == "src.csv" && !c.columns.empty()) node.data.schema = delimited_source_schema(c);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace sorbel
