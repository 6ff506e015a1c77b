// What each component does outside the run, as the catalog and the node's properties tell it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/records/external_effects.h"

namespace sorbel {
namespace {

// Checks what a node does outside its run, as worked out from its component id and its properties.
// One table of cases feeds node_outside_effect and a second feeds node_file_properties, each case
// parsing its own properties text. A last test then walks the shared catalog and asks
// component_outside_effect about every id in it. The tables pin single decisions, including those
// that turn on a property value, while the walk holds whole families of components to one rule and
// shows up any id that has no decision yet.
struct EffectCase {
  std::string_view name;
  std::string_view component;
  std::string_view properties;  // JSON text
  OutsideEffect effect;
};

class NodeEffects : public testing::TestWithParam<EffectCase> {};

TEST_P(NodeEffects, FollowTheCatalogAndTheProperties) {
  const EffectCase& c = GetParam();
  // Both sides go through outside_effect_name, so a mismatch prints two readable names instead of
  // bare enum values. Json::parse throws on malformed text, so a typing slip in a case's
  // properties fails that case.
  EXPECT_EQ(outside_effect_name(node_outside_effect(c.component, Json::parse(c.properties))),
            std::string(outside_effect_name(c.effect)));
}

// For src.rest the method decides: a missing method or GET gives None, while " post " gives
// CallsService, so blanks and letter case must not matter. For src.graphql the kind of operation
// decides: a field called mutationCount inside a plain query stays None, and a text that opens
// with a mutation gives CallsService. The lambda turns each case name into the test name suffix,
// so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeEffects,
    testing::Values(
        EffectCase{"csv_source", "src.csv", R"({"path": "in.csv"})", OutsideEffect::None},
        EffectCase{"filter", "xf.filter", "{}", OutsideEffect::None},
        EffectCase{"quality_check", "qa.notnull", "{}", OutsideEffect::None},
        EffectCase{"csv_sink", "snk.csv", "{}", OutsideEffect::WritesDestination},
        EffectCase{"database_sink", "snk.postgres", "{}", OutsideEffect::WritesDestination},
        EffectCase{"file_step", "ctl.file", R"({"op": "delete"})", OutsideEffect::WritesFiles},
        EffectCase{"checkpoint_writes_only_through_its_path", "ctl.checkpoint", R"({"storage": "/x"})",
                   OutsideEffect::None},
        EffectCase{"dead_letter_writes_only_through_its_path", "ctl.deadletter", "{}", OutsideEffect::None},
        EffectCase{"artifact_copy", "xf.artifact.copy", "{}", OutsideEffect::WritesFiles},
        EffectCase{"archive_extract", "xf.archive.extract", "{}", OutsideEffect::WritesFiles},
        EffectCase{"run_pipeline", "ctl.runpipeline", "{}", OutsideEffect::StartsPipelines},
        EffectCase{"foreach", "ctl.foreach", "{}", OutsideEffect::StartsPipelines},
        EffectCase{"try_fallback", "ctl.try", "{}", OutsideEffect::StartsPipelines},
        EffectCase{"python", "code.python", "{}", OutsideEffect::RunsCode},
        EffectCase{"shell", "code.shell", "{}", OutsideEffect::RunsCode},
        EffectCase{"sql_as_written", "code.sql", R"({"sql": "SELECT 1"})", OutsideEffect::RunsCode},
        EffectCase{"dbt", "xf.dbt", "{}", OutsideEffect::RunsCode},
        EffectCase{"javascript_sandbox", "code.javascript", "{}", OutsideEffect::None},
        EffectCase{"wasm_sandbox", "code.wasm", "{}", OutsideEffect::None},
        EffectCase{"external_component", "ext.acme.score", "{}", OutsideEffect::RunsCode},
        EffectCase{"unknown_component", "xf.future", "{}", OutsideEffect::Unknown},
        EffectCase{"ai_llm", "xf.ai.llm", "{}", OutsideEffect::CallsService},
        EffectCase{"ai_embed", "xf.ai.embed", "{}", OutsideEffect::CallsService},
        EffectCase{"ai_chunk_runs_locally", "xf.ai.chunk", "{}", OutsideEffect::None},
        EffectCase{"rest_get", "src.rest", R"({"method": "GET"})", OutsideEffect::None},
        EffectCase{"rest_default_method", "src.rest", "{}", OutsideEffect::None},
        EffectCase{"rest_post", "src.rest", R"({"method": " post "})", OutsideEffect::CallsService},
        EffectCase{"rest_delete", "src.rest", R"({"method": "DELETE"})", OutsideEffect::CallsService},
        EffectCase{"soap_call", "src.soap", "{}", OutsideEffect::CallsService},
        EffectCase{"rfc_call", "src.sap.rfc", "{}", OutsideEffect::CallsService},
        EffectCase{"graphql_query", "src.graphql", R"({"query": "{ issues { id mutationCount } }"})",
                   OutsideEffect::None},
        EffectCase{"graphql_mutation", "src.graphql", R"({"query": "mutation { deleteAll }"})",
                   OutsideEffect::CallsService},
        EffectCase{"queue_consumer", "src.rabbit", "{}", OutsideEffect::ChangesSource},
        EffectCase{"replication_slot", "src.postgres.cdc", "{}", OutsideEffect::ChangesSource},
        EffectCase{"lake_maintenance", "src.ducklake.maintain", "{}", OutsideEffect::ChangesSource},
        EffectCase{"git_log_reads", "src.git", "{}", OutsideEffect::None},
        EffectCase{"log_to_the_run_log", "ctl.log", "{}", OutsideEffect::None},
        EffectCase{"parallel_branches", "ctl.parallelize", "{}", OutsideEffect::None}),
    [](const auto& i) { return std::string(i.param.name); });

struct FileCase {
  std::string_view name;
  std::string_view component;
  std::string_view properties;
  // Holds the names of the properties, not the paths stored under them. The comparison is between
  // vectors, so the order counts too.
  std::vector<std::string> keys;
};

class FileProperties : public testing::TestWithParam<FileCase> {};

TEST_P(FileProperties, NameWhatANodeWritesBesideItsRows) {
  const FileCase& c = GetParam();
  EXPECT_EQ(node_file_properties(c.component, Json::parse(c.properties)), c.keys);
}

// A value made of blanks counts as unset: storage "  " with path "b" yields just path.
// materializePath counts with materialize set to duckdbfile but not with table, and a path on
// xf.filter is not reported at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileProperties,
    testing::Values(
        FileCase{"checkpoint_storage", "ctl.checkpoint", R"({"storage": "/abs/cp.parquet"})", {"storage"}},
        FileCase{"checkpoint_both", "ctl.checkpoint", R"({"storage": "a", "path": "b"})", {"storage", "path"}},
        FileCase{"checkpoint_blank", "ctl.checkpoint", R"({"storage": "  ", "path": "b"})", {"path"}},
        FileCase{"dead_letter", "ctl.deadletter", R"({"destination": "bad.jsonl"})", {"destination"}},
        FileCase{"duckdb_file", "xf.map", R"({"materialize": "duckdbfile", "materializePath": "/m.duckdb"})",
                 {"materializePath"}},
        FileCase{"table_keeps_no_file", "xf.map", R"({"materialize": "table", "materializePath": "/m.duckdb"})", {}},
        FileCase{"raw_answers", "src.rest", R"({"rawResponseDestination": "raw/"})", {"rawResponseDestination"}},
        FileCase{"plain_filter", "xf.filter", R"({"predicate": "x > 1", "path": "p"})", {}}),
    [](const auto& i) { return std::string(i.param.name); });

// Every component of the catalog gets a decision, and the rules hold across whole families:
// no sink runs, no code step but the sandboxed ones runs, and every control step is either
// known to stay inside the run or left out with a reason, so that a step added later is left
// out until someone decides otherwise.
TEST(CatalogEffects, EveryComponentIsDecided) {
  // The assertion below must come before the lookup of "components", because indexing a const
  // value that is not an object by key throws.
  const Json& doc = shared_catalog_document();
  ASSERT_TRUE(doc.is_object());
  // Undecided ids are gathered rather than failed one by one, so the comparison at the end shows
  // the full set.
  std::set<std::string> unknown;
  std::size_t seen = 0;
  for (const Json& c : doc["components"]) {
    const std::string id = c["id"].get<std::string>();
    const std::string kind = c["kind"].get<std::string>();
    // The id alone decides here; no node properties take part, unlike in the first table.
    const OutsideEffect effect = component_outside_effect(id);
    ++seen;
    if (kind == "sink") {
      EXPECT_EQ(effect, OutsideEffect::WritesDestination) << id;
    }
    // The two exempt ids are the sandboxed steps for which the first table expects None.
    if (kind == "custom" && id != "code.javascript" && id != "code.wasm") {
      EXPECT_EQ(effect, OutsideEffect::RunsCode) << id;
    }
    if (effect == OutsideEffect::Unknown) unknown.insert(id);
    // Unknown needs a reason text as well, since it also differs from None.
    if (effect != OutsideEffect::None) {
      EXPECT_FALSE(outside_effect_reason(effect).empty()) << id;
    }
  }
  // With an empty component list the loop would check nothing and pass, so this floor makes a
  // truncated catalog fail.
  EXPECT_GT(seen, 400u);
  // The one control step left undecided is not built yet.
  EXPECT_EQ(unknown, std::set<std::string>{"ctl.schedule"});
}

}  // namespace
}  // namespace sorbel
