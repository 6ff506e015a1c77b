// The compiler branches of text search, PII redaction, chunking and jq: the settings they fill,
// their defaults, and their refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/layers/extension_route.h"
#include "engine/plan/compilers/node_compiler.h"

namespace sorbel {
namespace {

// One upstream relation, "up", on the main port. It is the default for compile_step, so a test
// passes its own inputs only to check a missing connection.
const NodeInputs kWired{{"main", {"up"}}};

// Goes through the general compile_node_stage, so the choice of compiler by component id is tested
// too. The id is passed both in the node and as an argument, and the two have to agree.
Result<PlanStage> compile_step(std::string_view component, Json props, const NodeInputs& inputs = kWired,
                               std::string id = "n1") {
  PipelineNode n;
  n.id = std::move(id);
  n.data.label = "Step";
  n.data.componentId = std::string(component);
  n.data.properties = JsonValue(std::move(props));
  return compile_node_stage(n, component, inputs, {}, {}, {});
}

// Uses EXPECT and returns a null JSON on failure, because ASSERT works only in functions returning
// void. The empty `sql` check pins that such a step is carried out by its native call alone.
Json settings_of(const Result<PlanStage>& stage) {
  EXPECT_TRUE(stage) << stage.error().display();
  if (!stage || !stage->native) return nullptr;
  EXPECT_TRUE(stage->sql.empty()) << stage->sql;
  return stage->native->settings.get();
}

TEST(AiLocalCompiler, ChunkDefaultsAndFallbacks) {
  // The whole settings text is compared, so an added, renamed or reordered key fails here.
  auto s = settings_of(compile_step("xf.ai.chunk", Json::object()));
  EXPECT_EQ(s.dump(), R"({"node_id":"n1","upstream":"up","input_column":"text","output_column":"chunk","mode":"explode","chunk_size":1000,"chunk_overlap":100})");
  // Zero means different things for the two numbers: a chunk size of 0 falls back to 1000, while
  // an overlap of 0 is a valid choice and is kept. An empty output column counts as absent.
  s = settings_of(compile_step("xf.ai.chunk", Json{{"textColumn", "body"}, {"chunkSize", 0}, {"chunkOverlap", 0},
                                                   {"mode", "array"}, {"outputColumn", ""}}));
  EXPECT_EQ(s.dump(), R"({"node_id":"n1","upstream":"up","input_column":"body","output_column":"chunk","mode":"array","chunk_size":1000,"chunk_overlap":0})");
  // With both names present, `inputColumn` wins over `textColumn`.
  s = settings_of(compile_step("xf.ai.chunk", Json{{"inputColumn", "a"}, {"textColumn", "b"}, {"chunkSize", 5}}));
  EXPECT_EQ(s["input_column"], "a");
  EXPECT_EQ(s["chunk_size"], 5);
}

TEST(AiLocalCompiler, PiiTypesAreCommaSeparatedText) {
  // The list is split at commas, each part is trimmed and blank parts are dropped, so " phone ,
  // ,email" gives two types. With no output column set, the step writes back to its input column.
  auto s = settings_of(compile_step("xf.ai.pii", Json{{"types", " phone , ,email"}, {"inputColumn", "body"}}));
  EXPECT_EQ(s.dump(), R"({"node_id":"n1","upstream":"up","input_column":"body","output_column":"body","types":["phone","email"]})");
  // A JSON array is not read as a list of types here: it gives an empty `types`, not ["ssn"] and
  // not a refusal.
  s = settings_of(compile_step("xf.ai.pii", Json{{"types", Json::array({"ssn"})}, {"outputColumn", "clean"}}));
  EXPECT_EQ(s.dump(), R"({"node_id":"n1","upstream":"up","input_column":"text","output_column":"clean","types":[]})");
}

TEST(AiLocalCompiler, DedupeThresholdIsAJsonNumber) {
  // The integer 1 comes out as 1.0, so the setting is stored as a floating-point number. The text
  // "0.9" is not converted, and the default 0.95 applies.
  auto s = settings_of(compile_step("xf.ai.dedupe", Json{{"threshold", 1}}));
  EXPECT_EQ(s.dump(), R"({"node_id":"n1","upstream":"up","embedding_column":"embedding","threshold":1.0})");
  s = settings_of(compile_step("xf.ai.dedupe", Json{{"threshold", "0.9"}, {"embeddingColumn", "v"}}));
  EXPECT_EQ(s.dump(), R"({"node_id":"n1","upstream":"up","embedding_column":"v","threshold":0.95})");
}

TEST(AiLocalCompiler, TextSearchSettingsAndRefusalsInOrder) {
  // The id "my-node.1" checks the index name, where '-' and '.' both become '_': _fts_my_node_1. A
  // topK of 0 leaves `top_k` out of the settings altogether.
  auto stage = compile_step("xf.ai.text_search",
                            Json{{"idColumn", "id"}, {"textColumns", "title, body"}, {"query", "duck"}, {"topK", 0}},
                            kWired, "my-node.1");
  auto s = settings_of(stage);
  EXPECT_EQ(stage->native->kind, "run_ai_text_search");
  // Where fts cannot be loaded the settings also ask for the step's own index.
  EXPECT_EQ(s.contains("layer"), node_extension_route("xf.ai.text_search", Json::object()).route == ExtensionRoute::Layer);
  // Whether `layer` is present depends on how the extension is reached, so it is removed to let
  // one expected text serve either route.
  s.erase("layer");
  EXPECT_EQ(s.dump(), R"({"input":"up","id_column":"id","text_columns":["title","body"],"query":"duck","output_column":"score","index_name":"_fts_my_node_1"})");
  // Unlike the PII types, text columns may be given as a JSON array as well as comma-separated
  // text.
  s = settings_of(compile_step("xf.ai.text_search", Json{{"idColumn", "id"}, {"textColumns", Json::array({"t"})},
                                                         {"query", "q"}, {"topK", 5}, {"outputColumn", "rank"}}));
  EXPECT_EQ(s["top_k"], 5);
  EXPECT_EQ(s["output_column"], "rank");

  struct Refusal {
    Json props;
    NodeInputs inputs;
    const char* message;
  };
  // The first case lacks a connection, text columns and a query, yet only the connection is
  // reported, so that check comes first. The columns " , " split into nothing but blanks and count
  // as none.
  const Refusal refusals[] = {
      {Json{{"idColumn", "id"}}, NodeInputs{}, "Step (xf.ai.text_search / n1): xf.ai.text_search is missing its input connection"},
      {Json{{"textColumns", "t"}, {"query", "q"}}, kWired, "Step (xf.ai.text_search / n1): Text Search needs an id column (unique per row)"},
      {Json{{"idColumn", "id"}, {"textColumns", " , "}, {"query", "q"}}, kWired,
       "Step (xf.ai.text_search / n1): Text Search needs at least one text column to index"},
      {Json{{"idColumn", "id"}, {"textColumns", "t"}, {"query", ""}}, kWired,
       "Step (xf.ai.text_search / n1): Text Search needs a query string"},
  };
  for (const Refusal& r : refusals) {
    auto refused = compile_step("xf.ai.text_search", r.props, r.inputs);
    ASSERT_FALSE(refused) << r.message;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

TEST(AiLocalCompiler, RowStepsNeedAnUpstream) {
  for (const char* id : {"xf.ai.chunk", "xf.ai.pii", "xf.ai.dedupe", "xf.jq"}) {
    // The properties are what xf.jq requires, so for that step only the missing upstream can be
    // the reason for the refusal.
    auto refused = compile_step(id, Json{{"column", "c"}, {"filter", "."}}, NodeInputs{});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), std::string(id) + ": upstream input required");
  }
}

TEST(JqCompiler, KeepsTheFilterAsWrittenAndRefusesInOrder) {
  // Spaces around the filter survive into the settings, though a filter of nothing but spaces is
  // refused below.
  auto s = settings_of(compile_step("xf.jq", Json{{"column", "doc"}, {"filter", "  .a  "}}));
  EXPECT_EQ(s.dump(), R"({"node_id":"n1","upstream":"up","column":"doc","filter":"  .a  ","output_column":"jq","on_error":"fail"})");
  // The value "null" for onError is a text naming a mode, not a JSON null.
  s = settings_of(compile_step("xf.jq", Json{{"column", "doc"}, {"filter", "."}, {"outputColumn", "o"}, {"onError", "null"}}));
  EXPECT_EQ(s["output_column"], "o");
  EXPECT_EQ(s["on_error"], "null");

  // An absent column and an empty one get the same refusal, as do an absent filter and a blank
  // one.
  const std::pair<Json, const char*> refusals[] = {
      {Json{{"filter", "."}}, "xf.jq: a JSON column is required"},
      {Json{{"column", ""}, {"filter", "."}}, "xf.jq: a JSON column is required"},
      {Json{{"column", "doc"}, {"filter", "   "}}, "xf.jq: a jq filter is required"},
      {Json{{"column", "doc"}}, "xf.jq: a jq filter is required"},
  };
  for (const auto& [props, message] : refusals) {
    auto refused = compile_step("xf.jq", props);
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    EXPECT_EQ(refused.error().message(), message);
  }
}

}  // namespace
}  // namespace sorbel
