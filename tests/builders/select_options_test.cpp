// Every value a select field of the catalog offers must be one its builder takes: the property
// check refuses values outside the options, so an option the builder refused would leave a
// node with no value that both passes the check and runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/builders/node_sql.h"
#include "engine/doc/catalog_fields.h"
#include "engine/readers/catalog_entries.h"

namespace sorbel {
namespace {

// A plausible value for a field the node must fill for its builder to get as far as the select
// under test; none for kinds a builder reads only when set.
std::optional<Json> stand_in_value(const CatalogField& field) {
  if (field.default_text && !field.default_text->empty()) {
    Json parsed = Json::parse(*field.default_text, nullptr, false);
    if (field.kind == FieldKind::Bool || field.kind == FieldKind::Integer || field.kind == FieldKind::Number)
      if (!parsed.is_discarded()) return parsed;
    return Json(*field.default_text);
  }
  switch (field.kind) {
    case FieldKind::Select:
      if (!field.options.empty()) return Json(field.options.front());
      return std::nullopt;
    case FieldKind::Text:
    case FieldKind::Column: return Json("a");
    // Text areas hold queries and scripts; a query reads for both.
    case FieldKind::Textarea: return Json("SELECT 1 AS a");
    case FieldKind::Columns: return Json::array({"a"});
    case FieldKind::Integer:
    case FieldKind::Number: return Json(1);
    case FieldKind::Expression: return Json("a > 0");
    case FieldKind::FilePath:
    case FieldKind::SavePath: return Json("data.csv");
    case FieldKind::Aggregations:
      return Json::parse(R"([{"column":"a","function":"sum","alias":"s"}])");
    case FieldKind::Casts: return Json::parse(R"([{"column":"a","targetType":"int64"}])");
    case FieldKind::RenameColumns: return Json::parse(R"([{"from":"a","to":"b"}])");
    case FieldKind::SortKeys: return Json::parse(R"([{"column":"a","direction":"asc"}])");
    case FieldKind::FilterPredicate: return Json::parse(R"({"mode":"sql","expr":"a > 0"})");
    default: return std::nullopt;
  }
}

TEST(CatalogSelectOptions, NoOptionTheCatalogOffersIsRefusedByItsBuilder) {
  const NodeInputs inputs{{"main", {"in_main"}}, {"lookup", {"in_lookup"}}};
  std::size_t checked = 0;
  std::vector<std::string> refused;
  std::vector<std::string> skipped;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (!has_node_sql_builder(entry.component)) continue;
    Json base = Json::object();
    for (const CatalogField& f : entry.fields)
      if (!base.contains(f.key))
        if (auto v = stand_in_value(f)) base[f.key] = *v;
    // A component whose builder refuses these stand-ins says nothing about its options.
    if (!build_node_sql(entry.component, base, inputs, {}, false)) {
      skipped.push_back(entry.component);
      continue;
    }
    for (const CatalogField& f : entry.fields) {
      if (f.kind != FieldKind::Select || f.allow_custom) continue;
      for (const std::string& option : f.options) {
        Json props = base;
        props[f.key] = option;
        ++checked;
        auto sql = build_node_sql(entry.component, props, inputs, {}, false);
        if (!sql) refused.push_back(entry.component + " " + f.key + "=\"" + option + "\": " + sql.error());
      }
    }
  }
  EXPECT_GT(checked, 300u) << skipped.size() << " components skipped";
  std::string listed;
  for (const std::string& r : refused) listed += r + "\n";
  EXPECT_TRUE(refused.empty()) << listed;
}

}  // namespace
}  // namespace sorbel
