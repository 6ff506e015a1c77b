// Capability entries, their derivation rules, the catalog loader and the property-name distance.

#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/readers/catalog_entries.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/base/json/text.h"

namespace sorbel {
namespace {

using Strings = std::vector<std::string>;

// A failed parse is recorded with EXPECT, so the test goes on with a null Json instead of stopping
// here. The reader's error text goes into the failure message.
Json parse(std::string_view text) {
  auto j = parse_json_text(text);
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error());
  return j ? *j : Json();
}

Json with_id(std::string_view id) {
  Json j = Json::object();
  j["id"] = std::string(id);
  return j;
}

// A component with the given fields in one section.
Json component_with_fields(std::string_view id, std::string_view fields_json) {
  // Both arguments are spliced in as raw text: fields_json must be a whole JSON array, and id must
  // hold no characters that need escaping. The port lists are empty, so no port flag can come from
  // an object built here.
  return parse(std::string(R"({"id":")") + std::string(id) +
               R"(","label":"L","kind":"source","ports":{"inputs":[],"outputs":[]},"manifest":{"sections":[{"label":"S","fields":)" +
               std::string(fields_json) + "}]}}");
}

// Only availability has a non-empty default. The other lists and flags start empty or false, so a
// catalog object needs to state only what it has.
TEST(CatalogEntry, DefaultsForAMinimalObject) {
  CatalogEntry e = build_catalog_entry(parse(R"({"id":"src.csv","kind":"source","label":"CSV"})"));
  EXPECT_EQ(e.component, "src.csv");
  EXPECT_EQ(e.kind, "source");
  EXPECT_EQ(e.label, "CSV");
  EXPECT_EQ(e.availability, "available");
  EXPECT_TRUE(e.properties.empty());
  EXPECT_TRUE(e.writeModes.empty());
  EXPECT_FALSE(e.rejectOutput || e.lookupInput || e.credentials || e.customSql);
  // Values of the wrong type read as absent; a non-object still gives an entry.
  CatalogEntry odd = build_catalog_entry(parse(R"({"id":7,"kind":null,"availability":false})"));
  EXPECT_EQ(odd.component, "");
  EXPECT_EQ(odd.availability, "available");
  EXPECT_EQ(build_catalog_entry(parse("[1,2]")).component, "");
}

TEST(CatalogEntry, PropertiesKeepOrderAndRepeats) {
  Json c = parse(R"({"id":"src.html","manifest":{"sections":[
      {"label":"A","fields":[{"key":"url"},{"key":"headers"},{"label":"no key"},{"key":3}]},
      {"label":"B","fields":"not a list"},
      "not a section",
      {"label":"C","fields":[{"key":"headers"},{"key":"cacheOutput"}]}]}})");
  // Section A gives url and headers, and drops the field without a key and the one whose key is
  // the number 3. Section B and the bare string are passed over without ending the walk, and C
  // adds headers a second time, since names are not made unique.
  EXPECT_EQ(build_catalog_entry(c).properties, (Strings{"url", "headers", "headers", "cacheOutput"}));
  EXPECT_TRUE(build_catalog_entry(c).cacheable);
}

TEST(CatalogEntry, WriteModes) {
  struct Case {
    std::string_view name;
    std::string_view fields;
    Strings modes;
  };
  // The modes come from the first writeMode field that has options, and a field named mode is read
  // only when no writeMode field exists. In the last case a writeMode without options still blocks
  // the fallback, so upsert is not picked up. Within one list an option is either a string or an
  // object with a value: the first case keeps append and overwrite and drops 3 and the object that
  // has only a label.
  const Case cases[] = {
      {"object_text_and_number_options",
       R"([{"key":"writeMode","options":[{"label":"A","value":"append"},"overwrite",3,{"label":"x"}]}])",
       {"append", "overwrite"}},
      {"first_field_without_options_is_passed_over",
       R"([{"key":"writeMode"},{"key":"writeMode","options":[{"value":"merge"}]}])", {"merge"}},
      {"first_field_with_options_counts_even_if_empty",
       R"([{"key":"writeMode","options":[]},{"key":"writeMode","options":["append"]}])", {}},
      {"writeMode_wins_over_mode",
       R"([{"key":"mode","options":["upsert"]},{"key":"writeMode","options":["append"]}])", {"append"}},
      {"mode_when_no_writeMode", R"([{"key":"mode","options":[{"value":"table"},{"value":"sql"}]}])",
       {"table", "sql"}},
      {"writeMode_without_options_gives_none",
       R"([{"key":"writeMode"},{"key":"mode","options":["upsert"]}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_catalog_entry(component_with_fields("snk.x", c.fields)).writeModes, c.modes);
  }
}

TEST(CatalogEntry, FlagsFromPropertyNames) {
  struct Case {
    std::string_view name;
    std::string_view id;
    std::string_view fields;
    bool credentials, custom_sql, connection_ref, pushdown;
  };
  // The four booleans stand in the order credentials, customSql, connectionRef, pushdown. Secret
  // names match whatever their case and also inside a longer name, as AuthTOKEN and
  // storageAccountKey show, while connectionString sets none of the four flags. A query property
  // depends on the component id as well: it counts as custom SQL for xf.ai.text_search but not for
  // src.graphql, src.linear or src.monday.
  const Case cases[] = {
      {"connection_string_alone", "src.x", R"([{"key":"connectionString"}])", false, false, false, false},
      {"client_secret", "src.x", R"([{"key":"clientSecret"}])", true, false, false, false},
      {"auth_token_mixed_case", "src.x", R"([{"key":"AuthTOKEN"}])", true, false, false, false},
      {"account_key", "src.x", R"([{"key":"storageAccountKey"}])", true, false, false, false},
      {"graphql_query_is_no_sql", "src.graphql", R"([{"key":"query"}])", false, false, false, false},
      {"linear_query_is_no_sql", "src.linear", R"([{"key":"query"}])", false, false, false, false},
      {"monday_query_is_no_sql", "src.monday", R"([{"key":"query"}])", false, false, false, false},
      {"text_search_query_counts", "xf.ai.text_search", R"([{"key":"query"}])", false, true, false, false},
      {"raw_sql", "code.sql", R"([{"key":"rawSql"}])", false, true, false, false},
      {"sql_prefix_is_not_sql", "src.x", R"([{"key":"sqlOverride"}])", false, false, false, false},
      {"connection_and_pushdown", "src.postgres", R"([{"key":"connectionRef"},{"key":"pushdown"}])", false,
       false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogEntry e = build_catalog_entry(component_with_fields(c.id, c.fields));
    EXPECT_EQ(e.credentials, c.credentials);
    EXPECT_EQ(e.customSql, c.custom_sql);
    EXPECT_EQ(e.connectionRef, c.connection_ref);
    EXPECT_EQ(e.pushdown, c.pushdown);
  }
}

// The first object declares its lookup and reject ports only under manifest, where they must not
// count. The flags follow the top-level ports list alone.
TEST(CatalogEntry, PortFlagsReadOnlyTheComponentsOwnPorts) {
  Json c = parse(R"({"id":"src.adbc","ports":{"inputs":[],"outputs":[{"id":"main","label":"main","type":"main"}]},
      "manifest":{"sections":[],"ports":{"inputs":[{"id":"lookup","type":"lookup"}],
                  "outputs":[{"id":"reject","label":"reject","type":"reject","optional":true}]}}})");
  CatalogEntry e = build_catalog_entry(c);
  EXPECT_FALSE(e.rejectOutput);
  EXPECT_FALSE(e.lookupInput);

  // The port's type decides, not its id: lookup_1 counts as a lookup and the output called a as an
  // artifact. One matching port among several is enough.
  Json d = parse(R"({"id":"xf.map","ports":{"inputs":[{"id":"main","type":"main"},{"id":"lookup_1","type":"lookup"}],
      "outputs":[{"id":"main","type":"main"},{"id":"reject","type":"reject"},{"id":"a","type":"artifact"}]}})");
  CatalogEntry f = build_catalog_entry(d);
  EXPECT_TRUE(f.rejectOutput);
  EXPECT_TRUE(f.lookupInput);
  EXPECT_TRUE(f.artifactIo);
}

// These objects carry nothing but an id, so each flag seen here must come from the id itself.
TEST(CatalogEntry, IdDerivedCapabilities) {
  CatalogEntry rest = build_catalog_entry(parse(R"({"id":"src.rest"})"));
  EXPECT_TRUE(rest.incremental);
  EXPECT_TRUE(rest.advancesState);
  EXPECT_FALSE(rest.executesProcess);
  CatalogEntry kafka = build_catalog_entry(parse(R"({"id":"src.kafka"})"));
  // Advancing state and being incremental are separate flags: src.rest has both, src.kafka only
  // the first.
  EXPECT_TRUE(kafka.advancesState);
  EXPECT_FALSE(kafka.incremental);
  CatalogEntry csv = build_catalog_entry(parse(R"({"id":"src.csv"})"));
  EXPECT_FALSE(csv.advancesState);
  EXPECT_TRUE(build_catalog_entry(parse(R"({"id":"code.shell"})")).executesProcess);
  // The id after ext. is arbitrary, so the prefix alone marks a component as one that runs a
  // process.
  EXPECT_TRUE(build_catalog_entry(parse(R"({"id":"ext.anything"})")).executesProcess);

  struct Chunk {
    std::string_view id;
    bool strategies;
    std::optional<std::string_view> dialect;
  };
  // Chunking strategies and a dialect go together in these rows: an id has both or neither.
  // src.ducklake and src.duckdb share one dialect.
  for (const Chunk& c : {Chunk{"src.ducklake", true, "Duckdb"}, Chunk{"src.duckdb", true, "Duckdb"},
                         Chunk{"src.postgres", true, "Postgres"}, Chunk{"src.mysql", true, "MySql"},
                         Chunk{"src.oracle", true, "Oracle"}, Chunk{"src.mariadb", false, std::nullopt},
                         Chunk{"src.sqlserver", false, std::nullopt}, Chunk{"src.csv", false, std::nullopt}}) {
    SCOPED_TRACE(c.id);
    CatalogEntry e = build_catalog_entry(with_id(c.id));
    const Strings expected = c.strategies ? Strings{"range", "time", "hash"} : Strings{};
    EXPECT_EQ(e.chunking, expected);
    // This must be an ASSERT, because the next step dereferences e.dialect whenever the row names
    // one.
    ASSERT_EQ(e.dialect.has_value(), c.dialect.has_value());
    if (c.dialect) {
      EXPECT_EQ(chunk_dialect_name(*e.dialect), *c.dialect);
    }
  }
  // chunk_dialect answers for every id asked here, even src.mariadb, whose entry above has no
  // dialect, and it falls back to Postgres for an unknown id. Its answer therefore can't tell
  // whether a component supports chunking; the entry's optional dialect can.
  EXPECT_EQ(chunk_dialect("src.mariadb"), ChunkDialect::MySql);
  EXPECT_EQ(chunk_dialect("src.anything"), ChunkDialect::Postgres);
}

TEST(CatalogEntry, ExtensionsComeFromTheSetupSql) {
  // Only upper-case LOAD statements with a name count, each name once, in order of first
  // appearance. INSTALL httpfs adds nothing by itself, the second LOAD spatial is dropped, and
  // lower-case load json and the empty LOAD give no name.
  EXPECT_EQ(loaded_extension_names("LOAD spatial; INSTALL httpfs; LOAD httpfs; LOAD spatial; load json; LOAD ;"),
            (Strings{"spatial", "httpfs"}));
  // A name ends at the first character that can't belong to it, so x_2-y is read as x_2.
  EXPECT_EQ(loaded_extension_names("INSTALL x FROM community; LOAD x_2-y; "), (Strings{"x_2"}));
  // The component object passed here is null, so the id alone is enough to find the extensions.
  EXPECT_EQ(load_extensions_of("xf.geo.buffer", Json()), (Strings{"spatial"}));
  EXPECT_EQ(load_extensions_of("src.excel", Json()), (Strings{"excel"}));
  EXPECT_TRUE(load_extensions_of("src.csv", Json()).empty());
  EXPECT_EQ(build_catalog_entry(parse(R"({"id":"xf.ai.vector_search"})")).extensions, (Strings{"vss"}));
}

TEST(CatalogEntry, JsonForm) {
  CatalogEntry e = build_catalog_entry(parse(R"({"id":"src.postgres","kind":"source","label":"Postgres"})"));
  Json j = catalog_entry_json(e);
  std::vector<std::string> keys;
  // The keys are collected before the lookups below, because operator[] on a non-const Json would
  // insert a key that is missing.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this holds only while Json iterates its keys in the
  // order they were inserted.
  EXPECT_EQ(keys, (Strings{"component", "kind", "label", "availability", "rejectOutput", "lookupInput",
                           "artifactIo", "connectionRef", "credentials", "customSql", "incremental", "pushdown",
                           "writeModes", "cacheable", "chunking", "dialect", "extensions", "advancesState",
                           "executesProcess", "properties"}));
  EXPECT_EQ(j["dialect"], "Postgres");
  // An empty list is written as [] and a false flag as false, so readers find these keys present.
  // Only the dialect, checked last, is left out when there is none.
  EXPECT_EQ(j["writeModes"], Json::array());
  EXPECT_EQ(j["rejectOutput"], false);
  EXPECT_FALSE(catalog_entry_json(build_catalog_entry(parse(R"({"id":"src.csv"})"))).contains("dialect"));
}

// The catalog loader reads the text without building the whole tree; it must agree with the
// entries built from the parsed objects, component by component.
TEST(CatalogLoader, AgreesWithEntriesBuiltFromParsedComponents) {
  auto entries = load_component_catalog();
  ASSERT_TRUE(entries.has_value());
  Json doc = parse(component_catalog_text());
  // Equal sizes are asserted first because the loop uses one index for both lists. They also show
  // that the loader drops no component and keeps their order.
  ASSERT_EQ(entries->size(), doc["components"].size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i], build_catalog_entry(doc["components"][i])) << (*entries)[i].component;
  }
  if (!entries->empty() && doc["components"].size() == 417) {
    EXPECT_EQ(entries->front().component, "src.csv");
  }
}

// A run reads only its own components through the build's index of the catalog text: every id
// must lead to its own object (not a neighbour's, not a slice cut at the wrong byte), and the
// entry built from that object alone must be the one the whole-catalog loader builds.
TEST(CatalogLookup, EachIdFindsItsOwnObjectAndEntry) {
  auto entries = load_component_catalog();
  ASSERT_TRUE(entries.has_value());
  Json doc = parse(component_catalog_text());
  const std::span<const CatalogComponentText> components = catalog_components();
  ASSERT_EQ(components.size(), doc["components"].size());
  ASSERT_EQ(components.size(), entries->size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Json& element = doc["components"][i];
    ASSERT_EQ(components[i].id, element["id"].get<std::string>());
    // The slice is parsed on its own, so a cut one byte short or long would either fail to parse
    // or give a different object.
    EXPECT_EQ(parse(components[i].text), element) << components[i].id;
    auto text = catalog_component_text(components[i].id);
    ASSERT_TRUE(text.has_value()) << components[i].id;
    // Comparing addresses rather than text shows that the lookup returns a view into the same
    // catalog text, not a copy. It also fails if two components share an id, since one lookup
    // can't point at both.
    EXPECT_EQ(text->data(), components[i].text.data()) << components[i].id;
    const CatalogEntry* entry = find_catalog_entry(components[i].id);
    ASSERT_NE(entry, nullptr) << components[i].id;
    EXPECT_EQ(*entry, (*entries)[i]);
  }
}

TEST(CatalogLookup, IdsOutsideTheCatalogFindNothing) {
  struct Case {
    std::string_view name, id;
  };
  // The ids ! and ~ sort before and after letters in ASCII, so they probe both ends of an ordered
  // search. The last case passes its length, 8, explicitly: built from the literal alone, the view
  // would stop at the NUL and equal src.csv.
  const Case cases[] = {
      {"empty", ""},
      {"prefix_of_an_id", "src.cs"},
      {"id_and_more", "src.csvx"},
      {"other_case", "SRC.CSV"},
      {"before_every_id", "!"},
      {"after_every_id", "~"},
      {"id_and_nul", std::string_view("src.csv\0", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(catalog_component_text(c.id).has_value()) << c.name;
    EXPECT_EQ(find_catalog_entry(c.id), nullptr) << c.name;
  }
}

// Entries are built on first use by whichever thread asks; every thread must get the one kept.
TEST(CatalogLookup, ThreadsAskingTogetherShareOneEntry) {
  // The vector has its full size before any thread starts, so each thread writes only its own slot
  // and no lock is needed. The joins below make those writes visible to the checks.
  std::vector<const CatalogEntry*> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop goes on changing i while the threads run.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = find_catalog_entry("snk.parquet"); });
  for (auto& t : threads) t.join();
  // Without this check eight null pointers would also compare equal and the test would pass.
  ASSERT_NE(seen.front(), nullptr);
  for (const CatalogEntry* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(seen.front()->component, "snk.parquet");
}

TEST(CatalogLoader, OddDocuments) {
  // The refused documents are, in order: text that isn't JSON, components that is not an array,
  // components missing, text after the closing brace, and a top level that is not an object.
  EXPECT_FALSE(parse_component_catalog("not json").has_value());
  EXPECT_FALSE(parse_component_catalog(R"({"components":{}})").has_value());
  EXPECT_FALSE(parse_component_catalog(R"({"version":"1"})").has_value());
  EXPECT_FALSE(parse_component_catalog(R"({"components":[]} trailing)").has_value());
  EXPECT_FALSE(parse_component_catalog("[]").has_value());
  auto odd = parse_component_catalog(R"({"components":[3,{"id":"src.csv","manifest":{"sections":[
      {"fields":[{"options":["x"],"key":"writeMode"},{"key":"writeMode","options":["y"]}],"fields":[{"key":"k"}]}]}}]})");
  ASSERT_TRUE(odd.has_value());
  // The number 3 still takes up an entry, filled with defaults, so positions in the result match
  // positions in the components array.
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[0].component, "");
  EXPECT_EQ((*odd)[0].availability, "available");
  // A key given twice counts once, the later value winning, as the tree reader sees it.
  Json parsed = parse(R"({"id":"src.csv","manifest":{"sections":[
      {"fields":[{"options":["x"],"key":"writeMode"},{"key":"writeMode","options":["y"]}],"fields":[{"key":"k"}]}]}})");
  // The second fields list replaces the first entirely. Both writeMode fields and their options
  // must vanish, leaving k as the only property, although a reader that goes through the text once
  // has already passed them.
  EXPECT_EQ((*odd)[1], build_catalog_entry(parsed));
  EXPECT_EQ((*odd)[1].properties, (Strings{"k"}));
  // The same key order independence: "key" after "options".
  auto late_key = parse_component_catalog(
      R"({"components":[{"manifest":{"sections":[{"fields":[{"options":[{"value":"append"}],"key":"writeMode"}]}]}}]})");
  ASSERT_TRUE(late_key.has_value());
  // The options arrive before the key that says what they are, so the reader has to keep them
  // until the field has been read.
  EXPECT_EQ((*late_key)[0].writeModes, (Strings{"append"}));
}

TEST(CatalogLoader, SharedViewIsBuiltOnceForAllThreads) {
  std::vector<const std::vector<CatalogEntry>*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The address of the returned reference is stored, so equal pointers prove that there is one
    // shared object and not several equal ones.
    threads.emplace_back([&seen, i] { seen[i] = &shared_component_catalog(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
  // The shared list is also compared with a fresh load, so a race that left it incomplete would
  // show. If that load failed, value() would throw and fail the test.
  EXPECT_EQ(*seen.front(), load_component_catalog().value());
  EXPECT_TRUE(shared_catalog_document().is_object());
}

TEST(EditDistance, Cases) {
  struct Case {
    std::string_view name, a, b;
    std::size_t distance;
  };
  // Distance counts whole characters after case folding, beyond ASCII too. For größe and grose, ö
  // to o and ß to s make 2, where counting UTF-8 bytes would give 4. Swapped neighbours cost two
  // edits, as there is no separate step for a swap. From kitten to sitting, k becomes s, e becomes
  // i and a g is added, which makes 3.
  const Case cases[] = {
      {"case_only", "connectionRef", "CONNECTIONref", 0},
      {"empty_and_four", "", "path", 4},
      {"four_and_empty", "path", "", 4},
      {"one_dropped", "delimiter", "delimter", 1},
      {"substitution", "path", "bath", 1},
      {"transposition_is_two", "mode", "mdoe", 2},
      {"non_ascii_counts_once", "größe", "grose", 2},
      {"non_ascii_substitution", "naïve", "naive", 1},
      {"non_ascii_case", "ÄÖÜ", "äöü", 0},
      {"cyrillic_case", "ПАРОЛЬ", "пароль", 0},
      {"four_byte_character", "a😀b", "ab", 1},
      {"both_empty", "", "", 0},
      {"kitten", "kitten", "sitting", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance);
  }
}

TEST(ExternalComponents, CatalogShapedObjects) {
  InstalledComponent t;
  t.manifest.id = "ext.tool";
  t.manifest.version = "1.0";
  // A label of blanks counts as no label, so the id ext.tool is expected in its place, both at the
  // top level and inside the manifest.
  t.manifest.label = "  ";
  t.manifest.description = "Does things";
  t.manifest.inputs = {{"in", ""}};
  t.manifest.outputs = {{"out", ""}};
  t.manifestHash = std::string(64, 'a');

  // The other components are copies of t with a few fields changed. Only this one sets lockHash
  // and properties, so the rest keep the blank label and no lock hash.
  InstalledComponent s = t;
  s.manifest.id = "ext.src";
  s.manifest.label = "Source tool";
  s.manifest.inputs.clear();
  s.manifest.properties = parse(R"({"sections":[{"label":"Main","fields":[{"key":"apiToken","label":"T","kind":"text"}]}]})");
  s.lockHash = std::string(64, 'b');

  InstalledComponent k = t;
  k.manifest.id = "ext.sink";
  k.manifest.outputs.clear();

  InstalledComponent n = t;
  n.manifest.id = "ext.none";
  n.manifest.inputs.clear();
  n.manifest.outputs.clear();

  // The kind follows from the declared ports: inputs and outputs give transform, no inputs source,
  // no outputs sink, and neither gives transform again. The results stand in the order of the
  // arguments.
  auto objs = external_components_json({t, s, k, n});
  ASSERT_EQ(objs.size(), 4u);
  const Json& a = *objs[0];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"id", "label", "kind", "availability", "summary", "version", "external", "manifestHash",
                           "lockHash", "manifest"}));
  EXPECT_EQ(a["label"], "ext.tool");
  EXPECT_EQ(a["kind"], "transform");
  EXPECT_EQ(a["availability"], "available");
  EXPECT_EQ(a["summary"], "Does things");
  EXPECT_EQ(a["external"], true);
  // An absent lock hash is written as null and the key stays, so the key list is the same with or
  // without one.
  EXPECT_TRUE(a["lockHash"].is_null());
  EXPECT_EQ(a["manifest"], parse(R"({"id":"ext.tool","kind":"transform","label":"ext.tool","description":"Does things",
                                     "schemaSource":"upstream","sections":[]})"));
  EXPECT_EQ((*objs[1])["kind"], "source");
  EXPECT_EQ((*objs[1])["label"], "Source tool");
  EXPECT_EQ((*objs[1])["lockHash"], std::string(64, 'b'));
  EXPECT_EQ((*objs[2])["kind"], "sink");
  EXPECT_EQ((*objs[3])["kind"], "transform");

  // An installed component's object goes through the same builder as a catalog object. The
  // apiToken field gives the property and the credentials flag, and the ext. prefix gives
  // executesProcess.
  CatalogEntry e = build_catalog_entry(*objs[1]);
  EXPECT_EQ(e.component, "ext.src");
  EXPECT_EQ(e.properties, (Strings{"apiToken"}));
  EXPECT_TRUE(e.credentials);
  EXPECT_TRUE(e.executesProcess);
  // The key list checked above has no ports, so the port flags have nothing to read and stay false
  // even for components that declare inputs or outputs.
  EXPECT_FALSE(e.rejectOutput || e.lookupInput || e.artifactIo);
}

}  // namespace
}  // namespace sorbel
