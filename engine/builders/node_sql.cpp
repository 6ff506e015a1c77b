#include "engine/builders/node_sql.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_groups.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/delimited_read.h"
#include "engine/builders/rowset_builders.h"
#include "engine/base/sql/text.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/file_readers.h"

namespace sorbel {

namespace {

using BuildResult = std::expected<std::string, std::string>;
using Branch = BuildResult (*)(std::string_view id, const Json& props, const NodeInputs& inputs,
                               const std::vector<Column>& declared, bool reject_in_use);

// The author's own SQL behind CTEs named input, input1, input2 ... over the node's relations.
std::optional<std::string> sql_override(const Json& props, const NodeInputs& inputs) {
  auto text = json_get_string(props, "sqlOverride");
  if (!text) return std::nullopt;
  std::string_view body = builders::trim_unicode(*text);
  if (body.empty()) return std::nullopt;

  std::vector<std::string> relations;
  auto add = [&](const std::string& r) {
    if (std::find(relations.begin(), relations.end(), r) == relations.end()) relations.push_back(r);
  };
  if (auto main = builders::main_input_relation(inputs)) add(*main);
  for (const auto& [port, list] : inputs)
    for (const auto& r : list) add(r);
  if (relations.empty()) return std::string(body);

  std::vector<std::string> items;
  items.push_back(fmt::format("input AS (SELECT * FROM {})", quote_ident(relations.front())));
  for (std::size_t i = 0; i < relations.size(); ++i)
    items.push_back(fmt::format("input{} AS (SELECT * FROM {})", i + 1, quote_ident(relations[i])));
  return fmt::format("WITH {} {}", fmt::join(items, ", "), body);
}

BuildResult delimited_branch(const Json& props, const std::vector<Column>& declared,
                             bool reject_in_use, bool tsv) {
  if (auto refusal = csv_encoding_refusal(props)) return std::unexpected(*refusal);
  auto sql = reject_in_use ? build_typed_csv_read_sql(props, declared, tsv)
                           : build_delimited_source_sql(props, declared, tsv);
  if (!sql) return std::unexpected(fmt::format("{}: {}", tsv ? "src.tsv" : "src.csv", sql.error()));
  return sql;
}

BuildResult csv_branch(std::string_view, const Json& p, const NodeInputs&,
                       const std::vector<Column>& d, bool reject) {
  return delimited_branch(p, d, reject, false);
}
BuildResult tsv_branch(std::string_view, const Json& p, const NodeInputs&,
                       const std::vector<Column>& d, bool reject) {
  return delimited_branch(p, d, reject, true);
}
BuildResult fixedwidth_branch(std::string_view, const Json& p, const NodeInputs&,
                              const std::vector<Column>& d, bool) {
  return build_fixed_width_sql(p, d);
}

template <BuildResult (*F)(const Json&, const NodeInputs&)>
BuildResult transform(std::string_view, const Json& p, const NodeInputs& in,
                      const std::vector<Column>&, bool) {
  return F(p, in);
}

struct DispatchEntry {
  std::string_view id;
  Branch branch;  // null: the component has no SQL builder in this build yet
};

// Every id the builder dispatches on, in the order it is matched. Ids whose branch is null are
// answered like unknown ids until their builder exists.
constexpr DispatchEntry kDispatch[] = {
    {"src.csv", csv_branch},
    {"src.tsv", tsv_branch},
    {"src.parquet", nullptr},
    {"src.json", nullptr}, {"src.jsonl", nullptr},
    {"src.sqlite", nullptr},
    {"src.duckdb", nullptr},
    {"src.ducklake.diff", nullptr},
    {"src.s3", nullptr}, {"src.gcs", nullptr}, {"src.azureblob", nullptr}, {"src.http", nullptr},
    {"src.minio", nullptr}, {"src.r2", nullptr}, {"src.b2", nullptr},
    {"src.postgres", nullptr},
    {"src.cockroach", nullptr}, {"src.mysql", nullptr}, {"src.mariadb", nullptr},
    {"src.motherduck", nullptr}, {"src.ducklake", nullptr}, {"src.pgvector", nullptr},
    {"src.redshift", nullptr}, {"src.bigquery", nullptr},
    {"src.quack", nullptr},
    {"src.avro", nullptr},
    {"src.excel", nullptr},
    {"src.inline", nullptr},
    {"src.filelist", nullptr},
    {"src.artifact", nullptr},
    {"src.iceberg", nullptr},
    {"src.delta", nullptr},
    {"src.spatial", nullptr},
    {"src.gdb", nullptr},
    {"src.huggingface", nullptr},
    {"src.fixedwidth", fixedwidth_branch},
    {"xf.filter", nullptr},  // built by build_node_sql itself
    {"xf.log", transform<build_log_sql>},
    {"xf.diffsummary", transform<build_diffsummary_sql>},
    {"xf.project", transform<build_project_sql>},
    {"xf.distinct", transform<build_distinct_sql>},
    {"xf.limit", transform<build_limit_sql>},
    {"xf.sort", nullptr},
    {"xf.agg", nullptr}, {"xf.groupby", nullptr},
    {"xf.approx.quantile", nullptr},
    {"xf.rollup", nullptr},
    {"xf.cube", nullptr},
    {"xf.aggwin", nullptr},
    {"xf.union", nullptr},
    {"xf.unionall", nullptr},
    {"xf.intersect", nullptr},
    {"xf.except", nullptr},
    {"xf.addcol", nullptr}, {"xf.coalesce", nullptr},
    {"xf.pyexpr", nullptr},  // built by build_node_sql itself
    {"xf.rownum", nullptr}, {"xf.rank", nullptr}, {"xf.denserank", nullptr}, {"xf.lead", nullptr},
    {"xf.lag", nullptr}, {"xf.first", nullptr}, {"xf.last", nullptr}, {"xf.ntile", nullptr},
    {"xf.pivot", nullptr},
    {"xf.zip", nullptr},
    {"xf.unpivot", nullptr},
    {"xf.denorm", nullptr},
    {"xf.norm", nullptr},
    {"xf.transpose", nullptr},
    {"xf.cdc.diff", nullptr},
    {"xf.cdc.scd2", nullptr},
    {"xf.cdc.scd1", nullptr},
    {"xf.cdc.upsert", nullptr},
    {"xf.ai.vector_search", nullptr},
    {"qa.notnull", nullptr}, {"qa.range", nullptr}, {"qa.regex", nullptr}, {"qa.unique", nullptr},
    {"qa.schemavalidate", nullptr},
    {"qa.profile", nullptr},
    {"qa.describe", nullptr},
    {"qa.histogram", nullptr},
    {"qa.standardize", nullptr},
    {"qa.mask", nullptr},
    {"qa.survivor", nullptr},
    {"qa.matchgroup", nullptr},
    {"qa.expect", nullptr},
    {"qa.contract", nullptr},
    {"qa.freshness", nullptr},
    {"qa.outlier", nullptr},
    {"qa.geomvalidate", nullptr},
    {"qa.geomrepair", nullptr},
    {"qa.geomempty", nullptr},
    {"xf.surrogatekey", nullptr},
    {"xf.sessionize", nullptr},
    {"xf.cdc.scd3", nullptr},
    {"qa.sample.adv", nullptr},
    {"qa.refintegrity", nullptr},
    {"qa.profile.adv", nullptr},
    {"qa.link", nullptr},
    {"qa.block", nullptr},
    {"src.model", nullptr},
    {"qa.reconcile", nullptr},
    {"qa.classify", nullptr},
    {"qa.dedupe", nullptr},
    {"qa.match", nullptr},
    {"xf.reorder", nullptr},
    {"xf.count", nullptr},
    {"xf.join.cross", nullptr},
    {"xf.join.spatial", nullptr},
    {"xf.regex", nullptr}, {"xf.regex.extract", nullptr}, {"xf.regex.match", nullptr},
    {"xf.trim", nullptr}, {"xf.case", nullptr}, {"xf.length", nullptr}, {"xf.substring", nullptr},
    {"xf.concat", nullptr}, {"xf.split", nullptr}, {"xf.format", nullptr},
    {"xf.url.parse", nullptr},
    {"xf.assert", nullptr},
    {"xf.hash", nullptr},
    {"xf.ip.parse", nullptr},
    {"xf.geo.distance", nullptr},
    {"xf.geo.length", nullptr},
    {"xf.geo.perimeter", nullptr},
    {"xf.geo.area", nullptr},
    {"xf.geo.buffer", nullptr},
    {"xf.geo.flip", nullptr},
    {"xf.geo.intersects", nullptr},
    {"xf.geo.setcrs", nullptr},
    {"xf.geo.reproject", nullptr},
    {"xf.geo.create", nullptr},
    {"xf.geo.clip", nullptr},
    {"xf.geo.erase", nullptr},
    {"xf.num.round", nullptr}, {"xf.num.abs", nullptr}, {"xf.num.mod", nullptr},
    {"xf.num.power", nullptr}, {"xf.num.sqrt", nullptr}, {"xf.num.log", nullptr},
    {"xf.num.bucketize", nullptr},
    {"xf.num.zscore", nullptr},
    {"xf.num.clamp", nullptr},
    {"xf.num.sign", nullptr},
    {"xf.rank.filter", nullptr},
    {"xf.fill_forward", nullptr},
    {"xf.fill_backward", nullptr},
    {"xf.fill_constant", nullptr},
    {"xf.row_hash", nullptr},
    {"xf.audit", nullptr},
    {"xf.cumulative", nullptr},
    {"xf.dt.bin", nullptr},
    {"xf.arr.length", nullptr},
    {"xf.uuid", nullptr},
    {"xf.dt.parse", nullptr}, {"xf.dt.format", nullptr}, {"xf.dt.extract", nullptr},
    {"xf.dt.trunc", nullptr}, {"xf.dt.tz", nullptr},
    {"xf.dt.add", nullptr},
    {"xf.dt.diff", nullptr},
    {"xf.dt.now", nullptr},
    {"xf.dt.epoch", nullptr},
    {"xf.json.parse", nullptr}, {"xf.json.stringify", nullptr}, {"xf.json.path", nullptr},
    {"xf.json.flatten", nullptr},
    {"xf.json.merge", nullptr},
    {"xf.json.array_agg", nullptr},
    {"xf.text.similarity", nullptr},
    {"xf.text.base64", nullptr},
    {"xf.text.padding", nullptr},
    {"xf.text.match", nullptr},
    {"xf.text.reverse", nullptr},
    {"xf.text.repeat", nullptr},
    {"xf.text.replace", nullptr},
    {"xf.text.slug", nullptr},
    {"xf.text.strip_html", nullptr},
    {"xf.text.tocolumns", nullptr},
    {"xf.compare", nullptr},
    {"xf.arr.element", nullptr}, {"xf.arr.distinct", nullptr}, {"xf.arr.explode", nullptr},
    {"xf.arr.collect", nullptr},
    {"xf.arr.contains", nullptr},
    {"xf.cast", nullptr},
    {"xf.rename", nullptr},
    {"xf.drop", nullptr}, {"xf.dropcol", nullptr},
    {"xf.map", nullptr},
    {"xf.join.inner", nullptr}, {"xf.join", nullptr},
    {"xf.join.left", nullptr},
    {"xf.join.right", nullptr},
    {"xf.join.full", nullptr}, {"xf.join.outer", nullptr},
    {"xf.lookup", nullptr}, {"xf.lookup.outer", nullptr},
    {"xf.semi", nullptr}, {"xf.semi.join", nullptr},
    {"xf.anti", nullptr}, {"xf.anti.join", nullptr},
    {"xf.topn", nullptr},
    {"xf.skip", nullptr},
    {"xf.sample", nullptr},
    {"code.sql", nullptr}, {"code.sqltemplate", nullptr},
    {"ctl.replicate", nullptr},
    {"ctl.merge", nullptr},
    {"ctl.retry", nullptr},
};

}  // namespace

bool has_node_sql_builder(std::string_view component_id) {
  // Built by build_node_sql itself, with the node's name for their run-time errors.
  if (component_id == "xf.pyexpr" || component_id == "xf.filter") return true;
  for (const auto& entry : kDispatch) {
    if (entry.id != component_id) continue;
    if (entry.branch != nullptr) return true;
    for (auto table : {builders::source_builder_table(), builders::relational_builder_table(),
                       builders::join_builder_table(), builders::quality_builder_table(),
                       builders::column_builder_table()})
      for (const auto& family_entry : table)
        if (family_entry.id == component_id) return true;
    return false;
  }
  return false;
}

std::expected<std::string, std::string> build_node_sql(std::string_view component_id,
                                                       const Json& properties,
                                                       const NodeInputs& inputs,
                                                       const std::vector<Column>& declared,
                                                       bool reject_in_use,
                                                       std::string_view node_name) {
  if (auto sql = sql_override(properties, inputs)) return *sql;
  if (auto refusal = missing_source_path(component_id, properties)) return std::unexpected(*refusal);
  // The Python-expression builders name the node in the errors their SQL raises.
  if (component_id == "xf.pyexpr") return build_pyexpr_sql(properties, inputs, node_name);
  if (component_id == "xf.filter") return build_filter_sql(properties, inputs, node_name);
  for (const auto& entry : kDispatch) {
    if (entry.id != component_id) continue;
    if (entry.branch != nullptr)
      return entry.branch(component_id, properties, inputs, declared, reject_in_use);
    for (auto table : {builders::source_builder_table(), builders::relational_builder_table(),
                       builders::join_builder_table(), builders::quality_builder_table(),
                       builders::column_builder_table()}) {
      for (const auto& family_entry : table)
        if (family_entry.id == component_id)
          return family_entry.build(component_id, properties, inputs, declared, reject_in_use);
    }
    break;
  }
  return std::unexpected(fmt::format(
      "'{}' isn't executable on the DuckDB engine yet - it's a preview component.", component_id));
}

}  // namespace sorbel
