// Every component of the catalog, every field that takes a text, through the node compiler: a
// value that reaches the compiled stage as a path or an address (a SQL literal of its script, a
// text of its native settings) is declared in the stage's reach (stage_reach.h), so the one
// check before the run judges it. A field the catalog marks as a path, or a pipeline, is
// declared whenever the node compiles. A new component, or a new field of an old one, that names
// a file or a host without declaring it fails here.
//
// Each field is given two probes in turn, a relative path and a web address; a probe found in
// the stage but not in its reach is a failure unless the table of value fields below says the
// field holds something else (a column, a format, a topic), with the reason.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/lexer.h"
#include "engine/doc/catalog_fields.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/plan/reach_check.h"
#include "engine/readers/catalog_entries.h"
#include "tests/plan/catalog_walk.h"
#include "tests/plan/reach_values/code_control.h"
#include "tests/plan/reach_values/common.h"
#include "tests/plan/reach_values/databases.h"
#include "tests/plan/reach_values/services.h"
#include "tests/plan/reach_values/sql_files.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

using catalog_walk::base_props;
using catalog_walk::walk_node;

// Fields a node reads only under other settings, and the settings (with a declared schema) that
// make it read them.
struct Enabler {
  std::string_view key;
  std::string_view props;
};
constexpr Enabler kEnablers[] = {
    {"deadLetterPath", R"({"validateBeforeInsert": true})"},
    // A Snowflake node reads its key file only when it signs in with a JWT.
    {"privateKeyPath", R"({"authType": "jwt", "user": "u"})"},
    // A file step copies by default, which needs a destination; dbt needs a project or a model.
    {"source", R"({"destination": "fence_enabled.csv"})"},
    {"database", R"({"model": "select 1"})"},
    {"dbtBin", R"({"model": "select 1"})"},
    // src.fixedwidth refuses the base's list of names as its column positions, and xf.rename as
    // its renames.
    {"path", R"({"columns": [{"name": "a", "start": 1, "width": 1}]})"},
    {"mappingFile", R"({"columns": []})"},
};

// The property sets a field is probed in: the base, then the base with the field's enabler.
std::vector<std::pair<Json, bool>> probe_bases(const Json& base, const std::string& key) {
  std::vector<std::pair<Json, bool>> out{{base, false}};
  for (const Enabler& e : kEnablers) {
    if (e.key != key) continue;
    Json more = base;
    more.update(Json::parse(e.props));
    out.emplace_back(std::move(more), true);
  }
  return out;
}

bool is_text_kind(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
    case FieldKind::Textarea:
    case FieldKind::FilePath:
    case FieldKind::SavePath:
    case FieldKind::PipelineRef:
    case FieldKind::ConnectionRef:
    case FieldKind::Other: return true;
    default: return false;
  }
}

bool is_path_kind(FieldKind kind) {
  return kind == FieldKind::FilePath || kind == FieldKind::SavePath || kind == FieldKind::PipelineRef;
}

// Where the probe stands in the stage: inside a literal of its SQL, or in a text of its
// settings. Empty when it is in neither.
std::string probe_site(const PlanStage& stage, const std::string& probe) {
  const std::string& sql = stage.sql;
  for (const SqlToken& t : sql_tokens(sql))
    if ((t.kind == SqlTokenKind::String || t.kind == SqlTokenKind::DollarString) &&
        std::string_view(sql).substr(t.begin, t.end - t.begin).find(probe) != std::string_view::npos)
      return "a literal of its SQL";
  if (stage.native) {
    std::vector<const Json*> stack{&stage.native->settings.get()};
    while (!stack.empty()) {
      const Json* v = stack.back();
      stack.pop_back();
      if (v->is_string() && v->get_ref<const std::string&>().find(probe) != std::string::npos)
        return "its native settings";
      if (v->is_object() || v->is_array())
        for (const Json& child : *v) stack.push_back(&child);
    }
  }
  return {};
}

bool declared(const StageReach& reach, const std::string& probe) {
  for (const LocalReach& l : reach.local)
    if (l.path.find(probe) != std::string::npos) return true;
  for (const HostReach& h : reach.hosts)
    if (h.address.find(probe) != std::string::npos) return true;
  for (const ObjectReach& o : reach.objects)
    if (o.url.find(probe) != std::string::npos) return true;
  return false;
}

// Fields whose text reaches a stage as something other than a path or an address, by key for
// every component (reach_values/common.h), then by component and key, one table per family of
// components. Each says what it holds.
const std::map<std::string, std::string>& value_keys() { return reach_values::common_keys(); }
const std::map<std::string, std::string>& value_fields() {
  static const std::map<std::string, std::string> fields = [] {
    std::map<std::string, std::string> all;
    for (const auto* table : {&reach_values::sql_files_fields(), &reach_values::services_fields(),
                              &reach_values::databases_fields(), &reach_values::code_control_fields()})
      all.insert(table->begin(), table->end());
    return all;
  }();
  return fields;
}

bool is_value_field(const std::string& component, const std::string& key) {
  return value_keys().contains(key) || value_fields().contains(component + "." + key);
}

TEST(ReachCatalog, EveryPathAndAddressAStageNamesIsDeclared) {
  // The machine of the golden texts: a DuckDB program that lists no extension, and no downloads.
  const testing_util::NoExtensionsDuckdb duckdb("reach-catalog");
  const std::filesystem::path& folder = duckdb.folder();
  static const NodeInputs kWired{{"main", {"up"}}, {"lookup", {"lk"}}};
  // Some compilers read the file a field names while they compile (a rename's mapping file, a
  // JSON file's first byte): each probe path exists, in a folder of the test's own.
  const catalog_walk::WalkFolder work(folder / "work");
  std::filesystem::create_directories("fence_probe_dir");
  for (const CatalogEntry& entry : shared_component_catalog())
    for (const CatalogField& field : entry.fields)
      std::ofstream(std::filesystem::path("fence_probe_dir") / (field.key + ".csv")) << "a,b\n";

  std::vector<std::string> failures;
  std::set<std::string> unused_values;
  for (const auto& [k, _] : value_keys()) unused_values.insert(k);
  for (const auto& [k, _] : value_fields()) unused_values.insert(k);
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.availability != "available" || !compiles_in_this_build(entry.component)) continue;
    const Json base = base_props(entry);
    for (const CatalogField& field : entry.fields) {
      if (!is_text_kind(field.kind)) continue;
      const std::string id = entry.component + "." + field.key;
      bool reached_once = false, declared_once = false;
      for (const auto& [with, typed] : probe_bases(base, field.key))
      for (const std::string& probe :
           {fmt::format("fence_probe_dir/{}.csv", field.key), fmt::format("http://fence-probe.invalid/{}", field.key)}) {
        Json props = with;
        props[field.key] = probe;
        auto stage = compile_node_stage(walk_node(entry.component, props, typed), entry.component, kWired, {{"n1", 1}},
                                        {}, {"a", "b"});
        if (!stage) continue;
        const std::string needle = probe.starts_with("http") ? std::string("fence-probe.invalid/") + field.key
                                                             : std::string("fence_probe_dir/") + field.key;
        const bool is_declared = declared(stage->reach, needle);
        declared_once = declared_once || is_declared;
        reached_once = reached_once || is_declared || stage->sql.find(needle) != std::string::npos ||
                       (stage->native && stage->native->settings.get().dump().find(needle) != std::string::npos);
        const std::string site = probe_site(*stage, needle);
        if (site.empty() || is_declared) continue;
        if (is_value_field(entry.component, field.key)) {
          unused_values.erase(field.key);
          unused_values.erase(id);
          continue;
        }
        failures.push_back(fmt::format("{}: {} reaches {} and the stage declares nothing for it", id, probe, site));
      }
      if (is_path_kind(field.kind) && reached_once && !declared_once)
        failures.push_back(fmt::format("{}: the catalog marks it as a path, and the stage declares nothing for it", id));
      // A path the node never takes in is one the walk cannot see it declare: its enabler is
      // missing from the table above.
      if (is_path_kind(field.kind) && !reached_once)
        failures.push_back(fmt::format("{}: the catalog marks it as a path, and no probe reached the stage; add the "
                                       "settings that make the node read it to kEnablers",
                                       id));
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  for (const std::string& v : unused_values) ADD_FAILURE() << v << " is listed as a value field but no stage took it";
  EXPECT_TRUE(failures.empty()) << failures.size() << " undeclared fields";
}


// Every field the catalog marks as a path, of every component, is judged by the one check for a
// location written with one slash: "s3:/bucket/key" would otherwise be a folder "s3:" beside
// the run, written with status ok.
TEST(ReachCatalog, EveryPathWrittenWithOneSlashIsRefusedByName) {
  const testing_util::NoExtensionsDuckdb duckdb("reach-catalog-slash");
  static const NodeInputs kWired{{"main", {"up"}}, {"lookup", {"lk"}}};
  std::vector<std::string> failures;
  std::size_t judged = 0;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.availability != "available" || !compiles_in_this_build(entry.component)) continue;
    const Json base = base_props(entry);
    for (const CatalogField& field : entry.fields) {
      if (!is_path_kind(field.kind)) continue;
      const std::string probe = fmt::format("s3:/fence-slash-probe/{}.csv", field.key);
      for (const auto& [with, typed] : probe_bases(base, field.key)) {
        Json props = with;
        props[field.key] = probe;
        auto stage = compile_node_stage(walk_node(entry.component, props, typed), entry.component, kWired,
                                        {{"n1", 1}}, {}, {"a", "b"});
        if (!stage || !declared(stage->reach, "fence-slash-probe/" + field.key)) continue;
        ++judged;
        const auto refused = plan_reach_refusal({*stage}, ReachRules{});
        if (!refused || refused->find("names a local folder \"s3:\"") == std::string::npos)
          failures.push_back(fmt::format("{}.{}: {} passes the check ({})", entry.component, field.key, probe,
                                         refused.value_or("no refusal")));
      }
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(judged, 50u);
}

}  // namespace
}  // namespace sorbel
