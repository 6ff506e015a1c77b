/*
 * Checks how a pipeline is turned into readable SQL, one text per stage, with secrets replaced by
 * placeholders. export_pipeline_sql is tested on whole documents: it compiles them, gathers masks
 * from node properties and workspace contexts, and renders the stages in plan order. The steps it
 * rests on are also tested alone, with hand-built stages for export_plan_sql and
 * explain_native_stage, and with plain strings and nodes for the masking functions. Two
 * environment variables steer the export, so tests that compile a document pin the switch for
 * secrets before calling it.
 */
#include "engine/sqltools/sql_export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/doc/doc_reader.h"
#include "engine/plan/plan_builder.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

using testing_util::ScopedEnv;

// Owns a directory of its own for one test and deletes it with its contents at the end of the
// scope, also when an assertion leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal. path_ takes its own copy before the array goes out of scope.
    char templ[] = "/tmp/sorbel-sqlexport-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TempDir() {
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the program from inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const fs::path& rel, const std::string& text) const {
    // Makes folders such as contexts/ on demand, so callers can write files in any order.
    fs::create_directories((path_ / rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the code under test opens it.
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

PipelineDoc doc_from(std::string_view text) {
  auto doc = parse_pipeline_doc(text);
  // ASSERT_TRUE returns without a value and cannot be used in a function with a result. A parse
  // error is recorded here instead, and the test goes on with an empty document.
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? *doc : PipelineDoc{};
}

// A CSV source, a filter whose predicate holds the node's own API key, and a CSV sink.
constexpr std::string_view kFilterPipeline = R"({
  "formatVersion": 1,
  "nodes": [
    {"id": "orders", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "/data/orders.csv"}}},
    {"id": "paid", "position": {"x": 1, "y": 0},
     "data": {"label": "Paid only", "componentId": "xf.filter",
              "properties": {"predicate": "token = 'sk_live_42' AND note <> 'sk_live_42x'",
                             "apiKey": "sk_live_42"}}},
    {"id": "out", "position": {"x": 2, "y": 0},
     "data": {"label": "Write", "componentId": "snk.csv", "properties": {"path": "/tmp/paid.csv"}}}
  ],
  "edges": [
    {"id": "e1", "source": "orders", "target": "paid"},
    {"id": "e2", "source": "paid", "target": "out"}
  ]
})";

TEST(ExportPipelineSql, CompilesEveryStageInPlanOrderAndMasksSecrets) {
  // Both variables are held unset while these objects live, so settings in the shell that runs the
  // tests cannot change the result. They need names: an unnamed temporary would end at once.
  ScopedEnv keep("SORBEL_EXPORT_INCLUDE_SECRETS", std::nullopt);
  ScopedEnv ws("SORBEL_WORKSPACE", std::nullopt);
  PipelineDoc doc = doc_from(kFilterPipeline);
  // The plan is built a second time as the reference. The first and last stages hold no secret, so
  // their exported SQL must equal the plan's text exactly, while the filter stage is checked piece
  // by piece.
  auto plan = build_plan(doc, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();

  auto stages = export_pipeline_sql(doc);
  ASSERT_TRUE(stages.has_value()) << stages.error().display();
  ASSERT_EQ(stages->size(), 3u);
  EXPECT_EQ((*stages)[0], (StageSql{"orders", "Orders", "view", plan->stages[0].sql}));
  EXPECT_EQ((*stages)[2], (StageSql{"out", "Write", "sink", plan->stages[2].sql}));

  const StageSql& paid = (*stages)[1];
  EXPECT_EQ(paid.node_id, "paid");
  EXPECT_EQ(paid.label, "Paid only");
  EXPECT_EQ(paid.kind, "view");
  // The key is replaced wherever it stands, also inside a longer word, so no part of the
  // secret survives into the exported text.
  EXPECT_NE(paid.sql.find("token = '${SORBEL_API_KEY}'"), std::string::npos) << paid.sql;
  // The second literal is the key with an x behind it. The mask replaces the key and leaves the x
  // standing.
  EXPECT_NE(paid.sql.find("'${SORBEL_API_KEY}x'"), std::string::npos) << paid.sql;
  EXPECT_EQ(paid.sql.find("sk_live_42"), std::string::npos) << paid.sql;
}

// Run by hand, the exported write replaces the file the user named, in place: the partial file
// a run writes through is the run's own and never part of the plan.
TEST(ExportPipelineSql, ALocalSinkWritesItsOwnPathStraight) {
  ScopedEnv keep("SORBEL_EXPORT_INCLUDE_SECRETS", std::nullopt);
  ScopedEnv ws("SORBEL_WORKSPACE", std::nullopt);
  auto stages = export_pipeline_sql(doc_from(kFilterPipeline));
  ASSERT_TRUE(stages.has_value()) << stages.error().display();
  // The sink reads its input under the node id paid, not under the label "Paid only".
  EXPECT_EQ((*stages)[2].sql,
            "COPY (SELECT * FROM \"paid\") TO '/tmp/paid.csv' (FORMAT CSV, HEADER true, DELIM ',', "
            "USE_TMP_FILE false)");
}

struct SwitchCase {
  std::string name;
  std::optional<std::string> value;
  // True when the key is expected to stay readable in the exported text.
  bool kept;
};

class ExportSecretsSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(ExportSecretsSwitch, DecidesWhetherSecretsStay) {
  ScopedEnv keep("SORBEL_EXPORT_INCLUDE_SECRETS", GetParam().value);
  ScopedEnv ws("SORBEL_WORKSPACE", std::nullopt);
  auto stages = export_pipeline_sql(doc_from(kFilterPipeline));
  ASSERT_TRUE(stages.has_value()) << stages.error().display();
  const std::string& sql = (*stages)[1].sql;
  // This check and the next mirror each other: either the key stands there and the placeholder
  // does not, or the other way round. Checking one alone would miss a text that holds both or
  // neither.
  EXPECT_EQ(sql.find("token = 'sk_live_42'") != std::string::npos, GetParam().kept) << sql;
  EXPECT_EQ(sql.find("${SORBEL_API_KEY}") != std::string::npos, !GetParam().kept) << sql;
}

// The accepted words are yes, 1, true and on, compared without outer blanks or case. Everything
// else listed here masks the secrets, including an empty value, a near miss such as "yess" and
// bytes that are not valid UTF-8, so a typing mistake does not expose a key.
INSTANTIATE_TEST_SUITE_P(
    Values, ExportSecretsSwitch,
    testing::Values(SwitchCase{"unset", std::nullopt, false},
                    SwitchCase{"yes_padded_mixed_case", " Yes ", true},
                    SwitchCase{"one", "1", true}, SwitchCase{"true_upper", "TRUE", true},
                    SwitchCase{"on", "on", true}, SwitchCase{"two", "2", false},
                    SwitchCase{"empty", "", false}, SwitchCase{"yess", "yess", false},
                    SwitchCase{"not_unicode", std::string("yes\xff"), false}),
    [](const auto& i) { return i.param.name; });

TEST(ExportPipelineSql, WorkspaceContextSecretsAreMasked) {
  TempDir ws;
  // The repository file lists the contexts by id, and the variables of each are read from the file
  // of that name under contexts/.
  ws.write("repository.json", R"([{"id": "prod", "type": "context", "name": "Prod"}])");
  ws.write("contexts/prod.json",
           R"({"variables": [{"key": "DB_PW", "value": "hunter2", "secret": true},
                             {"key": "REGION", "value": "orders", "secret": false}]})");
  std::string text(kFilterPipeline);
  // The eight characters replaced are "token = " itself, and the new text ends with them again.
  // The effect is to insert one more condition in front, so the predicate now holds the context's
  // secret as well as the node's key.
  text.replace(text.find("token = "), 8, "pw = 'hunter2' OR token = ");
  ScopedEnv keep("SORBEL_EXPORT_INCLUDE_SECRETS", std::nullopt);
  ScopedEnv env("SORBEL_WORKSPACE", ws.path().string());
  auto stages = export_pipeline_sql(doc_from(text));
  ASSERT_TRUE(stages.has_value()) << stages.error().display();
  const std::string& sql = (*stages)[1].sql;
  // A context secret is replaced by a fixed word without `${}`, unlike a node property, whose
  // placeholder is built from the property name.
  EXPECT_NE(sql.find("pw = 'SORBEL_CONTEXT_SECRET'"), std::string::npos) << sql;
  // A variable that is not secret is not a mask, even where its value is a relation name.
  EXPECT_NE((*stages)[0].sql.find("\"orders\""), std::string::npos);
}

TEST(ExportPipelineSql, CompileFailureIsThePlanBuildersErrorUnchanged) {
  ScopedEnv keep("SORBEL_EXPORT_INCLUDE_SECRETS", std::nullopt);
  PipelineDoc doc = doc_from(R"({
    "formatVersion": 1,
    "nodes": [
      {"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "A", "componentId": "xf.filter",
       "properties": {"predicate": "TRUE"}}},
      {"id": "b", "position": {"x": 0, "y": 0}, "data": {"label": "B", "componentId": "xf.filter",
       "properties": {"predicate": "TRUE"}}}
    ],
    "edges": [{"id": "e1", "source": "a", "target": "b"}, {"id": "e2", "source": "b", "target": "a"}]
  })");
  // The two filters feed each other, so no plan exists. The expected error is taken from
  // build_plan itself, which keeps this test independent of its wording and compares the complete
  // error.
  auto expected = build_plan(doc, true);
  ASSERT_FALSE(expected.has_value());
  auto stages = export_pipeline_sql(doc);
  ASSERT_FALSE(stages.has_value());
  EXPECT_EQ(stages.error(), expected.error());
}

// ----- compiled stages to text -----

PlanStage sql_stage(std::string id, std::string sql, std::string component = "xf.filter") {
  PlanStage s;
  // Copied and not moved, because the label on the next line still reads id.
  s.node_id = id;
  s.label = "Label " + id;
  s.component_id = std::move(component);
  s.sql = std::move(sql);
  return s;
}

PlanStage native_stage(std::string id, std::string component, Json settings = Json::object()) {
  // The SQL is empty, so whatever text comes out for such a stage must be the explanation, unless
  // the case fills sql in afterwards.
  PlanStage s = sql_stage(std::move(id), "", std::move(component));
  s.native = NativeStage{"native", JsonValue(std::move(settings))};
  return s;
}

TEST(ExportPlanSql, PublishGroupSpanWrapsFirstToLastGroupedStage) {
  std::vector<PlanStage> stages;
  for (int i = 0; i < 8; ++i)
    stages.push_back(sql_stage(fmt::format("s{}", i), fmt::format("SELECT {}", i)));
  stages[2].publish_group = "nightly";
  // A stage that has a sink is exported with the kind "sink"; without one it is a "view", as
  // checked at the end.
  stages[2].sink.emplace();
  stages[6].publish_group = "nightly";
  stages[6].sink.emplace();
  auto out = export_plan_sql(stages, {});
  ASSERT_EQ(out.size(), 8u);
  // The opening line goes before the first stage of the group and the closing line after the last.
  // Stages 3 to 5 belong to no group but lie between them, so they run inside the transaction when
  // the script is executed in order, and their own text does not change.
  EXPECT_EQ(out[2].sql, "BEGIN TRANSACTION;\nSELECT 2");
  EXPECT_EQ(out[6].sql, "SELECT 6\nCOMMIT; DETACH sorbel_dst;");
  for (int i : {0, 1, 3, 4, 5, 7}) EXPECT_EQ(out[i].sql, fmt::format("SELECT {}", i)) << i;
  EXPECT_EQ(out[2].kind, "sink");
  EXPECT_EQ(out[3].kind, "view");
}

TEST(ExportPlanSql, SingleGroupedStageGetsBothLines) {
  std::vector<PlanStage> stages{sql_stage("a", "SELECT 1"),
                                sql_stage("lake", "INSERT INTO t SELECT 1")};
  // With one member, first and last are the same stage, so it receives both lines. No sink is set
  // here, which shows that the group name alone decides.
  stages[1].publish_group = "g";
  auto out = export_plan_sql(stages, {});
  EXPECT_EQ(out[0].sql, "SELECT 1");
  EXPECT_EQ(out[1].sql, "BEGIN TRANSACTION;\nINSERT INTO t SELECT 1\nCOMMIT; DETACH sorbel_dst;");
}

TEST(ExportPlanSql, NativeStagesExportAsComments) {
  PlanStage kafka = native_stage("events", "src.kafka");
  PlanStage sink = native_stage("push", "snk.kafka");
  sink.sink.emplace();
  // The explanation of a sink names the relation it reads, and this is where that name comes from.
  sink.main_input = "events";
  // This stage has no native part. SQL made of blanks is enough for it to be explained in a
  // comment, so the export does not hold an empty step.
  PlanStage blank = sql_stage("blank", " \n\t", "code.python");
  // A native stage can have SQL as well. Its explanation is then written first and the SQL follows
  // on the next line, with the masks applied to it.
  PlanStage foreach =
      native_stage("loop", "ctl.foreach", Json{{"pipeline", "per_row"}, {"concurrency", 4}});
  foreach
    .sql = "CREATE VIEW \"loop\" AS SELECT 'sk_9' AS k";
  auto out = export_plan_sql({kafka, sink, blank, foreach}, {{"sk_9", "${SORBEL_TOKEN}"}});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (StageSql{"events", "Label events", "view",
                              "/* source: 'src.kafka' connector fetches rows and materializes them "
                              "as \"events\" (runs in the Sorbel runtime, no DuckDB SQL) */"}));
  EXPECT_EQ(out[1], (StageSql{"push", "Label push", "sink",
                              "/* sink: 'snk.kafka' connector writes rows from \"events\" (runs in "
                              "the Sorbel runtime, no DuckDB SQL) */"}));
  EXPECT_EQ(out[2].sql,
            "/* code step: 'code.python' transforms rows in the Sorbel runtime (no DuckDB SQL) */");
  EXPECT_EQ(out[3].sql,
            "/* control step: runs sub-pipeline 'per_row' once per upstream row, up to 4 at a time "
            "(ctl.foreach) */\nCREATE VIEW \"loop\" AS SELECT '${SORBEL_TOKEN}' AS k");
}

struct ExplainCase {
  std::string name;
  std::string component;
  Json settings;
  std::string text;
};

class ExplainNativeStage : public testing::TestWithParam<ExplainCase> {};

TEST_P(ExplainNativeStage, Describes) {
  PlanStage stage = native_stage("n1", GetParam().component, GetParam().settings);
  // Without an input the sink text has no relation to name, so the part "writes rows from" is left
  // out.
  stage.main_input.reset();
  EXPECT_EQ(explain_native_stage(stage), "/* " + GetParam().text + " */");
}

// The component id picks the wording, and an id with no wording of its own gets the general
// sentence. Settings that change nothing are not mentioned: a contextVarCount of 0 reads like a
// missing one, and a concurrency of 1 drops the "up to" part that a value of 4 produces above.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExplainNativeStage,
    testing::Values(
        ExplainCase{"job_with_vars", "ctl.runjob",
                    Json{{"pipeline", "load"}, {"contextVarCount", 2}},
                    "control step: runs job 'load' with 2 context var(s)"},
        ExplainCase{"run_without_vars", "ctl.runpipeline", Json{{"pipeline", "load"}},
                    "control step: runs sub-pipeline 'load' as a side effect"},
        ExplainCase{"trigger", "ctl.trigger", Json{{"pipeline", "t"}, {"contextVarCount", 0}},
                    "control step: runs sub-pipeline 't' as a side effect"},
        ExplainCase{"try", "ctl.try", Json{{"pipeline", "recover"}},
                    "control step: installs fallback pipeline 'recover' (ctl.try)"},
        ExplainCase{"iterate", "ctl.iterate", Json{{"pipeline", "p"}, {"iterations", 3}},
                    "control step: runs sub-pipeline 'p' x3 (ctl.iterate)"},
        ExplainCase{"foreach_serial", "ctl.foreach", Json{{"pipeline", "p"}, {"concurrency", 1}},
                    "control step: runs sub-pipeline 'p' once per upstream row (ctl.foreach)"},
        ExplainCase{"parallelize", "ctl.parallelize", Json{{"branches", 3}},
                    "control step: runs 3 downstream branch(es) in parallel"},
        ExplainCase{"sink_without_input", "snk.redis", Json::object(),
                    "sink: 'snk.redis' connector (runs in the Sorbel runtime, no DuckDB SQL)"},
        ExplainCase{"ai_step", "xf.ai.llm", Json::object(),
                    "AI step: 'xf.ai.llm' processes rows in the Sorbel runtime (no DuckDB SQL)"},
        ExplainCase{"other", "ext.acme.thing", Json::object(),
                    "'ext.acme.thing' runs in the Sorbel runtime (no DuckDB SQL)"}),
    [](const auto& i) { return i.param.name; });

// ----- masks -----

struct RenameCase {
  std::string name;
  std::string text;
  std::string value;
  std::string result;
};

class RenameRelations : public testing::TestWithParam<RenameCase> {};

// A secret glued to other characters (in an error text, say) must not show either, once it is
// long enough to be told from ordinary words.
TEST_P(RenameRelations, MasksEveryOccurrence) {
  // A single mask is used per case and X is its replacement, so the result shows exactly which
  // characters were taken.
  EXPECT_EQ(rename_relations_in_sql(GetParam().text, {{GetParam().value, "X"}}), GetParam().result);
}

// A value with an apostrophe is found both as it is and with the apostrophe doubled, as SQL writes
// it inside a literal. An empty value must be ignored, since it would match at every position. The
// literals with byte escapes are split before abcdef because a hex escape would otherwise take in
// the following letters a to f. Those neighbouring bytes must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameRelations,
    testing::Values(RenameCase{"whole_text", "abcdef", "abcdef", "X"},
                    RenameCase{"inside_quotes", "k = 'abcdef'", "abcdef", "k = 'X'"},
                    RenameCase{"every_occurrence", "abcdef+abcdef", "abcdef", "X+X"},
                    RenameCase{"inside_longer_words", "abcdef_d dabcdef abcdef1", "abcdef", "X_d dX X1"},
                    RenameCase{"non_ascii_letter_neighbour",
                               "\xC3\xA9"
                               "abcdef abcdef\xC3\xA9",
                               "abcdef",
                               "\xC3\xA9"
                               "X X\xC3\xA9"},
                    RenameCase{"non_letter_unicode_neighbour",
                               "\xE2\x80\x94"
                               "abcdef",
                               "abcdef",
                               "\xE2\x80\x94"
                               "X"},
                    RenameCase{"apostrophe_plain_and_doubled", "a = it's, b = 'it''s'", "it's",
                               "a = X, b = 'X'"},
                    RenameCase{"empty_value", "abcdef", "", "abcdef"},
                    RenameCase{"absent_value", "abcdef", "zzz", "abcdef"}),
    [](const auto& i) { return i.param.name; });

PipelineNode node_with(Json props) {
  PipelineNode n;
  n.id = "n";
  n.data.properties = JsonValue(std::move(props));
  return n;
}

// Two properties hold k1; it is listed once, under the first name. Blank values and those that are
// already a `${...}` placeholder are not secrets to hide, and names like tokenUrl and maxTokens do
// not count as secret in spite of the word in them. The value with outer blanks is kept exactly,
// since that is how it stands in the SQL.
TEST(CollectSecretMasks, NamesPlaceholdersAndOrdersLongestFirst) {
  std::vector<PipelineNode> nodes{
      node_with(Json{{"apiKey", "k1"},
                     {"client_secret", "longer-secret"},
                     {"tokenUrl", "https://auth.example"},
                     {"PAT", " pat-value "},
                     {"password", "${SORBEL_DB_PW}"},
                     {"dbPassword", "   "},
                     {"accessKey2Id", 7}}),
      node_with(Json{{"secretKey", "k1"}, {"maxTokens", "4000"}}),
  };
  // Lengths 13, 11 and 2: longest first, so that a short secret contained in a longer one cannot
  // break it up before the longer one is replaced.
  SecretMasks expected{{"longer-secret", "${SORBEL_CLIENT_SECRET}"},
                       {" pat-value ", "${SORBEL_PAT}"},
                       {"k1", "${SORBEL_API_KEY}"}};
  EXPECT_EQ(collect_secret_masks(nodes, std::nullopt), expected);
}

// A capital after a small letter or a digit starts a new word, and a dot becomes an underscore, so
// key2Password gives KEY2_PASSWORD. The values have lengths 7, 6 and 5, which fixes the order
// whatever order the properties are visited in.
TEST(CollectSecretMasks, UpperSnakeNames) {
  std::vector<PipelineNode> nodes{node_with(
      Json{{"sasToken", "aaaaaaa"}, {"private_key.pem", "bbbbbb"}, {"key2Password", "ccccc"}})};
  SecretMasks expected{{"aaaaaaa", "${SORBEL_SAS_TOKEN}"},
                       {"bbbbbb", "${SORBEL_PRIVATE_KEY_PEM}"},
                       {"ccccc", "${SORBEL_KEY2_PASSWORD}"}};
  EXPECT_EQ(collect_secret_masks(nodes, std::nullopt), expected);
}

TEST(CollectSecretMasks, WorkspaceContextsComeFirstAndBadFilesAreSkipped) {
  TempDir ws;
  // Only dev contributes a mask. There is no file for "escape", "broken" is not JSON and "folder"
  // is not a context. The id "../outside" would lead from contexts/ to the file written next,
  // which exists and holds a secret, so its absence from the result shows that such an id is
  // refused.
  ws.write("repository.json", R"([
    {"id": "escape", "type": "context"},
    {"id": "../outside", "type": "context"},
    {"id": "broken", "type": "context"},
    {"id": "dev", "type": "context"},
    {"id": "folder", "type": "folder"}
  ])");
  ws.write("outside.json", R"({"variables": [{"value": "from-outside", "secret": true}]})");
  ws.write("contexts/broken.json", "{not json");
  // Of the three variables the first counts. The second is already a placeholder, and the third
  // has the text "true" where the boolean is required.
  ws.write("contexts/dev.json", R"({"variables": [
    {"value": "ctx-pw", "secret": true},
    {"value": "${OTHER}", "secret": true},
    {"value": "plain", "secret": "true"}
  ]})");
  std::vector<PipelineNode> nodes{node_with(Json{{"password", "node-1"}})};
  // Both values are six characters long, so length does not decide here and the context's mask
  // stands before the node's.
  SecretMasks expected{{"ctx-pw", "SORBEL_CONTEXT_SECRET"}, {"node-1", "${SORBEL_PASSWORD}"}};
  EXPECT_EQ(collect_secret_masks(nodes, ws.path()), expected);
  // A workspace without a repository only means fewer masks.
  EXPECT_EQ(collect_secret_masks(nodes, ws.path() / "missing"),
            (SecretMasks{{"node-1", "${SORBEL_PASSWORD}"}}));
}

}  // namespace
}  // namespace sorbel
