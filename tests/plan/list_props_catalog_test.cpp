// Every component of the catalog, every property that holds a list of records or an object,
// through the node compiler: the property given as the JSON value itself and as the text a
// form's text area stores compiles to the same stage, and a value with an entry its reader
// cannot use (a number where a record is wanted, a record without the key it needs) fails the
// compile naming the property. Validate compiles every node the same way, so what passes here
// passes there, and what fails here fails both.
//
// A property is walked when its catalog kind holds records (casts, renames, aggregations, sort
// keys) or when its default
// or placeholder is a JSON array or object; text areas that hold JSON with no default are listed in
// kJsonTextareas. Each walked property needs a row in kListSamples: a new one without a row fails
// the walk, so it shows in review.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/doc/catalog_fields.h"
#include "engine/exec/properties/values.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "tests/plan/catalog_walk.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

// A valid value of the property (JSON), the values with an entry that cannot be read, and the
// settings the node needs to read the property at all (`with`), or must not hold (`without`:
// another key that hides this one).
struct ListSample {
  std::string_view id;  // component.key
  std::string_view value;
  std::vector<std::string_view> unreadable;
  std::string_view with = "{}";
  std::vector<std::string_view> without = {};
};

// A record list's two unreadable forms, where the entries need no key beyond being records.
const std::vector<std::string_view> kNotRecords = {R"([1])", R"(["a"])"};

const std::vector<ListSample>& list_samples() {
  static const std::vector<ListSample> samples = {
      {"src.fixedwidth.columns", R"([{"name": "a", "start": 1, "width": 2}])", kNotRecords},
      {"qa.mask.masks", R"([{"column": "a", "mode": "hash"}])", {R"([1])", R"([{"mode": "hash"}])"}},
      {"qa.baseline.rules", R"([{"metric": "row_count", "maxDecreasePct": 20}])",
       {R"([1])", R"([{"metric": 3}])", R"([{"metric": "row_count", "maxDecreasePct": "a lot"}])"}},
      {"xf.addcol.columns", R"([{"name": "b", "expression": "a + 1", "type": "int64"}])",
       {R"([1])", R"([{"expression": "a + 1"}])", R"([{"name": "b"}])"}},
      {"xf.addcol.additions", R"([{"name": "b", "expression": "a + 1"}])", {R"([1])", R"([{"expression": "1"}])"},
       "{}", {"columns"}},
      {"xf.coalesce.columns", R"~([{"name": "b", "expression": "coalesce(a, 0)"}])~",
       {R"([1])", R"([{"expression": "1"}])"}},
      {"xf.coalesce.additions", R"~([{"name": "b", "expression": "coalesce(a, 0)"}])~", {R"([1])", R"([{"name": "b"}])"},
       "{}", {"columns"}},
      {"xf.cast.casts", R"([{"column": "a", "type": "int64"}])",
       {R"([1])", R"([{"type": "int64"}])", R"([{"column": "a"}, {"column": " "}])", R"([{"column": "a", "type": 5}])"}},
      {"xf.cast.columns", R"([{"column": "a", "targetType": "double"}])", {R"([1])", R"([{"targetType": "double"}])"},
       "{}", {"casts"}},
      {"xf.rename.renames", R"([{"from": "a", "to": "b"}])", {R"([1])", R"([{"from": "a"}])", R"([{"to": "b"}])"}},
      {"xf.rename.columns", R"([{"source": "a", "target": "b"}])", {R"([1])", R"([{"source": "a", "target": ""}])"},
       "{}", {"renames"}},
      {"xf.map.lookups", R"([{"port": "lookup_1", "leftKey": "a", "rightKey": "a"}])",
       {R"([1])", R"([{"leftKey": "a", "rightKey": "a"}])"}, R"({"expressions": {"b": "main.a"}})"},
      {"xf.map.mapper", R"({"outputs": [{"name": "b", "expression": "a + 1"}]})",
       {R"(1)", R"([1])", R"({"outputs": [1]})", R"({"outputs": [{"name": "b"}]})", R"({"outputs": 1})"}},
      {"src.mongodb.pipeline", R"([{"$match": {"a": 1}}])", kNotRecords,
       R"({"uri": "mongodb://127.0.0.1:9", "collection": "c"})"},
      {"src.mongodb.filter", R"({"status": "paid"})", {R"(1)", R"([1])"},
       R"({"uri": "mongodb://127.0.0.1:9", "collection": "c"})"},
      {"src.mongodb.projection", R"({"_id": 0, "total": 1})", {R"(1)", R"([{"_id": 0}])"},
       R"({"uri": "mongodb://127.0.0.1:9", "collection": "c"})"},
      {"src.elastic.sort", R"([{"created_at": "asc"}, "_doc"])", {R"([1])", R"([{}])", R"({"a": "asc"})"},
       R"({"endpoint": "http://127.0.0.1:9", "index": "i", "paginationMode": "search_after"})"},
      {"src.opensearch.sort", R"([{"created_at": "asc"}, "_doc"])", {R"([1])", R"([{}])"},
       R"({"endpoint": "http://127.0.0.1:9", "index": "i", "paginationMode": "search_after"})"},
      {"xf.groupby.aggregations", R"([{"column": "a", "function": "sum", "alias": "total"}])", kNotRecords},
      {"xf.rollup.aggregations", R"([{"column": "a", "function": "max"}])", kNotRecords},
      {"xf.cube.aggregations", R"([{"column": "*", "function": "count"}])", kNotRecords},
      {"xf.sort.orderBy", R"(["a desc", {"column": "b", "nullsLast": true}])",
       {R"([1])", R"([{"direction": "desc"}])", R"({"column": "a"})"}},
      {"src.ducklake.maintain.versions", R"([1, 2])", {R"(["a"])", R"([1.5])", R"([-1])", R"([[1]])"},
       R"({"operation": "expireSnapshots"})"},
      {"src.graphql.variables", R"({"first": 100})", {R"(1)", R"([1])"},
       R"({"url": "http://127.0.0.1:9/graphql", "query": "query { a }"})"},
      {"src.monday.variables", R"({"first": 100})", {R"(1)", R"([1])"},
       R"({"url": "http://127.0.0.1:9/graphql", "query": "query { a }"})"},
      {"src.linear.variables", R"({"first": 100})", {R"(1)", R"([1])"},
       R"({"url": "http://127.0.0.1:9/graphql", "query": "query { a }"})"},
      {"src.neo4j.parameters", R"({"since": "2024-01-01"})", {R"(1)", R"([{"since": 1}])"},
       R"({"endpoint": "http://127.0.0.1:9", "cypher": "MATCH (n) RETURN n"})"},
      {"src.elastic.query", R"({"range": {"created_at": {"gte": "now-1d"}}})", {R"(1)", R"([1])"},
       R"({"endpoint": "http://127.0.0.1:9", "index": "i"})"},
      {"src.opensearch.query", R"({"match_all": {}})", {R"(1)", R"(["a"])"},
       R"({"endpoint": "http://127.0.0.1:9", "index": "i"})"},
      {"src.manticore.query", R"({"match": {"title": "shoes"}})", {R"(1)", R"([1])"},
       R"({"endpoint": "http://127.0.0.1:9", "table": "t"})"},
      {"xf.ai.llm.jsonSchema", R"({"type": "object", "properties": {"s": {"type": "string"}}})", {R"(1)", R"([1])"},
       R"({"apiKey": "k", "inputColumn": "a"})"},
      {"xf.ai.vector_search.targetVector", R"([0.5, 1])", {R"(["a"])", R"([{}])", R"({"a": 1})"},
       R"({"vectorColumn": "a", "dimension": 2})"},
  };
  return samples;
}

// Text areas that hold JSON but have no default in the catalog to show it.
const std::set<std::string, std::less<>> kJsonTextareas = {
    "xf.cast.columns", "xf.rename.columns", "xf.addcol.additions", "xf.coalesce.additions",
};

// Properties the walk finds that the node compiler does not read as a list or an object, each
// with what it is and who reads it.
const std::map<std::string, std::string_view, std::less<>>& documents_passed_on() {
  static const std::map<std::string, std::string_view, std::less<>> docs = {
      {"src.websocket.subscribe", "a message sent as written after connecting, JSON or not"},
      {"src.notion.body", "a request body sent as written"},
      {"src.ducklake.chunking", "read by `source extract` (read_chunk_plan, with prop_record_forms), not by the node compiler"},
      {"src.postgres.chunking", "read by `source extract` (read_chunk_plan, with prop_record_forms), not by the node compiler"},
      {"src.mysql.chunking", "read by `source extract` (read_chunk_plan, with prop_record_forms), not by the node compiler"},
      {"src.oracle.chunking", "read by `source extract` (read_chunk_plan, with prop_record_forms), not by the node compiler"},
      {"src.duckdb.chunking", "read by `source extract` (read_chunk_plan, with prop_record_forms), not by the node compiler"},
  };
  return docs;
}

// The keys of the component's manifest fields whose default or placeholder is a JSON array or
// object, or the text of one.
std::set<std::string> json_shown_keys(const std::string& component) {
  std::set<std::string> keys;
  auto text = catalog_component_text(component);
  if (!text) return keys;
  const Json object = Json::parse(*text);
  auto manifest = object.find("manifest");
  if (manifest == object.end()) return keys;
  for_each_manifest_field(*manifest, [&](const Json& field) {
    for (const char* shown : {"defaultValue", "placeholder"}) {
      auto it = field.find(shown);
      if (it == field.end()) continue;
      Json value = it->is_string() ? Json::parse(it->get<std::string>(), nullptr, false) : *it;
      if (value.is_array() || value.is_object()) keys.insert(field.value("key", ""));
    }
  });
  return keys;
}

bool holds_records(const CatalogField& field, const std::set<std::string>& json_shown) {
  return field.kind == FieldKind::Casts || field.kind == FieldKind::RenameColumns ||
         field.kind == FieldKind::Aggregations || field.kind == FieldKind::SortKeys || json_shown.contains(field.key);
}

PipelineNode list_walk_node(const std::string& component, Json props) {
  return catalog_walk::walk_node(component, std::move(props), true);
}

// The properties a node of `entry` compiles with: every required field given a plain value,
// then the sample's own settings.
Json list_walk_base(const CatalogEntry& entry, const ListSample& sample) {
  Json props{{"column", "a"}, {"database", "db"}, {"path", "in.txt"}};
  for (const CatalogField& field : entry.fields)
    if (field.required && !props.contains(field.key)) props[field.key] = "a";
  props.update(Json::parse(sample.with));
  for (std::string_view key : sample.without) props.erase(std::string(key));
  return props;
}

std::string stage_text(const PlanStage& stage) {
  return stage.sql + "\n" + (stage.native ? stage.native->settings.get().dump() : std::string());
}

Result<PlanStage> compile_with(const CatalogEntry& entry, const Json& props) {
  static const NodeInputs kWired{{"main", {"up"}}, {"lookup", {"lk"}}, {"lookup_1", {"lk1"}}};
  return compile_node_stage(list_walk_node(entry.component, props), entry.component, kWired, {{"n1", 1}}, {},
                            {"a", "b"});
}

TEST(ListPropertiesCatalog, EveryFormOfAListPropertyCompilesAlikeAndAnUnreadableEntryFails) {
  const testing_util::NoExtensionsDuckdb duckdb("list-props-catalog");
  std::map<std::string, const ListSample*, std::less<>> by_id;
  for (const ListSample& s : list_samples()) by_id.emplace(std::string(s.id), &s);
  std::set<std::string, std::less<>> unused;
  for (const auto& [id, _] : by_id) unused.insert(id);
  std::vector<std::string> failures;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.availability != "available" || !compiles_in_this_build(entry.component)) continue;
    const std::set<std::string> json_shown = json_shown_keys(entry.component);
    for (const CatalogField& field : entry.fields) {
      const std::string id = entry.component + "." + field.key;
      if (!holds_records(field, json_shown) && !kJsonTextareas.contains(id)) continue;
      if (documents_passed_on().contains(id)) continue;
      unused.erase(id);
      auto found = by_id.find(id);
      if (found == by_id.end()) {
        failures.push_back(fmt::format("{}: holds a list or an object, and kListSamples has no sample for it", id));
        continue;
      }
      const ListSample& sample = *found->second;
      const Json value = Json::parse(sample.value);
      Json as_value = list_walk_base(entry, sample);
      as_value[field.key] = value;
      Json as_text = as_value;
      as_text[field.key] = value.dump(2);
      // The property check that validate and the run make before the first stage takes both
      // forms too.
      for (const Json& props : {as_value, as_text})
        for (const Finding& f : check_property_values({list_walk_node(entry.component, props)}))
          if (f.property == field.key)
            failures.push_back(fmt::format("{}: the property check refuses {}: {}", id, props[field.key].dump(), f.message));
      auto from_value = compile_with(entry, as_value);
      auto from_text = compile_with(entry, as_text);
      if (!from_value) {
        failures.push_back(fmt::format("{}: the sample does not compile: {}", id, from_value.error().message()));
      } else if (!from_text) {
        failures.push_back(fmt::format("{}: the sample as text does not compile: {}", id, from_text.error().message()));
      } else if (stage_text(*from_value) != stage_text(*from_text)) {
        failures.push_back(fmt::format("{}: the value and its text compile to different stages:\n{}\n{}", id,
                                       stage_text(*from_value), stage_text(*from_text)));
      }
      for (std::string_view bad : sample.unreadable) {
        const Json bad_value = Json::parse(bad);
        for (const Json& form : {bad_value, Json(bad_value.dump())}) {
          Json props = as_value;
          props[field.key] = form;
          auto refused = compile_with(entry, props);
          if (refused) {
            failures.push_back(fmt::format("{}: {} compiles", id, form.dump()));
          } else if (const std::string& why = refused.error().message();
                     why.find(field.key + ":") == std::string::npos || why.find("n1") == std::string::npos) {
            failures.push_back(fmt::format("{}: {} fails without naming the node and the property: {}", id,
                                           form.dump(), why));
          }
        }
      }
    }
  }
  for (const std::string& id : unused) failures.push_back(fmt::format("{}: sampled, but the walk met no such property", id));
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace sorbel
