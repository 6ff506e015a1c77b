// Every select field of the catalog, each option in lower, upper and mixed letter case (and
// padded with blanks where the field takes more than its options as written), through
// the property check and through the node compiler: a spelling the check takes must compile as
// the option does, and a spelling the compiler reads as the option must not be refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/text.h"
#include "engine/doc/catalog.h"
#include "engine/doc/select_spellings.h"
#include "engine/exec/properties/values.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "tests/support/component_golden.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

PipelineNode walk_node(const std::string& component, Json props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = component;
  n.data.properties = JsonValue(std::move(props));
  return n;
}

// "scram-sha-256", "SCRAM-SHA-256", "ScRaM-ShA-256": the spellings other than the option itself.
std::vector<std::string> case_variants(const std::string& option) {
  std::string mixed = option;
  bool upper = true;
  for (char& c : mixed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      c = upper ? ascii_upper(c) : ascii_lower(c);
      upper = !upper;
    }
  }
  std::vector<std::string> out;
  for (const std::string& v : {ascii_lower(option), ascii_upper(option), mixed})
    if (v != option && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

// The compiled stage (or the error) as one text.
std::string compiled_text(const std::string& component, const Json& props) {
  static const NodeInputs kWired{{"main", {"up"}}, {"lookup", {"lk"}}};
  auto stage = compile_node_stage(walk_node(component, props), component, kWired, {{"n1", 1}}, {}, {"a", "b"});
  return (stage ? testing_util::plan_stage_json(*stage) : testing_util::engine_error_json(stage.error())).dump();
}

std::string replaced_quoted(std::string text, const std::string& from, const std::string& to) {
  for (const char* quote : {"\\\"", "\"", "'"}) {
    const std::string a = quote + from + quote, b = quote + to + quote;
    for (std::size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + b.size()))
      text.replace(at, a.size(), b);
  }
  return text;
}

using testing_util::NoExtensionsDuckdb;

bool check_refuses(const std::string& component, const std::string& key, const Json& props) {
  for (const Finding& f : check_property_values({walk_node(component, props)}))
    if (f.code == "invalid_property_value" && f.property == key) return true;
  return false;
}

TEST(SelectSpellingWalk, TheCheckTakesWhatTheCompilerReads) {
  const NoExtensionsDuckdb duckdb("select-walk");
  // Settings most families need before they read their selects.
  const Json kBase{{"path", "/tmp/in.csv"},  {"predicate", "x > 1"}, {"columns", {"a"}},   {"column", "a"},
                   {"host", "h"},            {"database", "db"},     {"tableName", "t"},   {"table", "t"},
                   {"conflictColumns", {"a"}}, {"leftKey", "a"},     {"rightKey", "a"},    {"topic", "t"},
                   {"brokers", "b:9092"},    {"saslUsername", "u"},  {"object", "Account"}, {"url", "http://127.0.0.1:9/"},
                   {"instanceUrl", "https://127.0.0.1:9"}, {"accessToken", "t"}, {"filter", "."}, {"query", "SELECT 1"},
                   {"message", "m"}};
  std::size_t fields = 0, compared = 0;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    const std::vector<CatalogField>* known = component_fields(entry.component);
    if (known == nullptr) continue;
    for (const CatalogField& field : *known) {
      if (field.kind != FieldKind::Select || field.allow_custom || field.options.empty()) continue;
      ++fields;
      Json props = kBase;
      props[field.key] = "zz-no-such-word";
      const std::string unknown = compiled_text(entry.component, props);
      for (const std::string& option : field.options) {
        props[field.key] = option;
        const std::string as_option = compiled_text(entry.component, props);
        std::vector<std::string> variants = case_variants(option);
        // Where the builder reads more than the option, whether it trims is part of its rule.
        if (select_spelling(entry.component, field.key) != SelectSpelling::Exact) variants.push_back(" " + option + " ");
        for (const std::string& variant : variants) {
          if (std::find(field.options.begin(), field.options.end(), variant) != field.options.end()) continue;
          props[field.key] = variant;
          const bool refused = check_refuses(entry.component, field.key, props);
          EXPECT_EQ(refused, !select_reads_as(entry.component, field.key, variant, option))
              << entry.component << " " << field.key << " " << variant;
          const std::string as_variant = compiled_text(entry.component, props);
          ++compared;
          if (refused) {
            // Compiled exactly as the option, where an unknown word compiles otherwise: the
            // compiler reads the spelling as the option.
            EXPECT_FALSE(as_variant == as_option && unknown != as_option)
                << entry.component << " " << field.key << ": the compiler reads \"" << variant << "\" as \""
                << option << "\", but the check refuses it";
          } else {
            EXPECT_EQ(ascii_lower(replaced_quoted(as_variant, variant, option)), ascii_lower(as_option))
                << entry.component << " " << field.key << ": the check takes \"" << variant
                << "\", but the compiler does not read it as \"" << option << "\"";
          }
        }
      }
    }
  }
  EXPECT_GT(fields, 400u);
  EXPECT_GT(compared, 1000u);
}

// Every list-typed field of the catalog (kind "columns") given as a list and as the same names in
// one comma-separated text, through the same check and compiler: a form the check takes must
// compile as the list does, so that a run reads what validate passed (a grouping given as
// "country, alpha2" once ran as no grouping at all).
TEST(ListPropertyWalk, EveryFormTheCheckTakesCompilesAsTheList) {
  const NoExtensionsDuckdb duckdb("list-walk");
  // Settings most families need before they read their lists; where the node does not compile
  // with them, every other list of the component is set too (as a list), so that it does and the
  // field under test is what differs.
  const Json kBase{{"path", "/tmp/in.csv"},  {"predicate", "x > 1"},  {"column", "a"},          {"host", "h"},
                   {"database", "db"},       {"tableName", "t"},      {"table", "t"},           {"leftKey", "a"},
                   {"rightKey", "a"},        {"topic", "t"},          {"brokers", "b:9092"},    {"object", "Account"},
                   {"url", "http://127.0.0.1:9/"}, {"query", "SELECT 1"}, {"message", "m"},   {"orderBy", "a"},
                   {"targetColumn", "a"},    {"pivotColumn", "a"},    {"valueColumn", "a"},     {"idColumn", "a"},
                   {"leftId", "a"},          {"rightId", "a"},        {"apiKey", "k"},          {"label", "L"},
                   {"rowSelector", "tr"},    {"destination", "/tmp/x"}, {"uri", "mongodb://h"}, {"account", "a"},
                   {"workspace", "w"},       {"connect", "h:1/s"},    {"user", "u"},            {"pat", "p"},
                   {"collection", "c"},      {"categories", "x, y"},  {"gap", 30},              {"rules", {{"r", "a"}}}};
  std::size_t fields = 0;
  std::vector<std::string> disagreeing;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    const std::vector<CatalogField>* known = component_fields(entry.component);
    if (known == nullptr) continue;
    for (const CatalogField& field : *known) {
      if (field.kind != FieldKind::Columns) continue;
      ++fields;
      for (const auto& [list, text] : {std::pair{Json{"a", "b"}, std::string("a, b")}, std::pair{Json{"b"}, std::string(" b ")}}) {
        Json props = kBase;
        // Conflict columns are read by the upsert mode only.
        if (field.key == "conflictColumns") props["mode"] = "upsert";
        props[field.key] = list;
        std::string as_list = compiled_text(entry.component, props);
        if (as_list.starts_with("{\"error")) {
          for (const CatalogField& other : *known)
            if (other.kind == FieldKind::Columns && other.key != field.key) props[other.key] = Json{"a"};
          as_list = compiled_text(entry.component, props);
        }
        props[field.key] = text;
        if (check_refuses(entry.component, field.key, props)) continue;
        if (compiled_text(entry.component, props) != as_list)
          disagreeing.push_back(entry.component + " " + field.key + " '" + text + "'");
      }
    }
  }
  EXPECT_GT(fields, 90u);
  std::string shown;
  for (const std::string& d : disagreeing) shown += d + "\n";
  EXPECT_TRUE(disagreeing.empty()) << disagreeing.size() << " forms the check takes compile otherwise:\n" << shown;
}

}  // namespace
}  // namespace sorbel
