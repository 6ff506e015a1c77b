// The LLM, classification and embedding steps from node properties to landed rows: the node's
// settings as the compiler reads them, the real duckdb for reading and landing, and a loopback
// endpoint for the model.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "engine/code/ai/classify.h"
#include "engine/code/ai/embed.h"
#include "engine/code/ai/llm.h"
#include "engine/code/code_runtimes.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/compilers/ai/ai_compiler.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/ai_peer.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_support::AiPeer;
using testing_support::AiPeerReply;
using testing_support::AiPeerRequest;
using testing_support::chat_reply;
using testing_support::real_duckdb;
using testing_support::ScratchDir;
using testing_util::ScopedEnv;

// Drives the AI steps end to end: a test builds the table src, compiles node properties into a
// native stage, executes it against a loopback model endpoint and reads back the relation out. The
// fixture's helpers share one database file and one run handle, so src must exist before a run,
// and later runs in the same test see what earlier ones left there. Assertions cover both sides:
// the exact requests the endpoint saw, and the rows or the error that came back. The suites after
// the fixture's tests check reply validation and prompt rendering as plain function calls, without
// a database or an endpoint.
class AiSteps : public testing::Test {
 protected:
  void SetUp() override {
    register_code_runtimes();
    database_ = (dir_.path() / "run.duckdb").string();
  }

  // ASSERT_TRUE in a void helper returns from the helper alone. A failing statement is recorded
  // with the database's message, but the calling test goes on to its next line.
  void table(const std::string& sql) {
    auto r = run_duckdb_sql(real_duckdb(), database_, sql);
    ASSERT_TRUE(r) << r.error().display();
  }

  // The node itself carries just an id; component and properties go in separately. The "main"
  // input is wired to src, which is why the tests name their input table that way.
  Result<NativeStage> compile(std::string_view component, Json props, std::string node_id = "out") {
    PipelineNode node;
    node.id = std::move(node_id);
    NodeInputs inputs{{"main", {"src"}}};
    return compile_ai_step(node, component, props, inputs);
  }

  // A compile error is passed on unchanged, so a test sees refusals from compiling and from
  // executing through the same result. The optional pipeline name matters for checkpoints, where
  // it becomes part of the file path.
  Result<std::string> run(std::string_view component, Json props, std::optional<std::string> pipeline = {}) {
    auto stage = compile(component, std::move(props));
    if (!stage) return std::unexpected(stage.error());
    PlanStage plan;
    plan.node_id = "out";
    // The stage names its kind as text. An unknown name becomes an ordinary error here, so the
    // dereference below happens only on a kind that was found.
    auto kind = find_native_kind(stage->kind);
    if (!kind) return std::unexpected(EngineError::other("unknown kind " + stage->kind));
    return native_executor(*kind)(
        NativeCall{ctx_, database_, {}, plan, stage->settings, "out", &pipeline, nullptr, nullptr});
  }

  // A failed query comes back as a JSON string holding the error text. It cannot equal an expected
  // array, so the comparison fails and prints the database's message.
  Json rows(const std::string& sql = "SELECT * FROM out") {
    auto r = duckdb_query_json_rows(ctx_, database_, sql);
    if (!r) return Json(r.error().display());
    Json out = Json::array();
    for (const auto& row : *r) out.push_back(row.get());
    return out;
  }

  // Members are destroyed in reverse order, so the run handle below goes away before the scratch
  // directory that holds its database file.
  ScratchDir dir_;
  std::string database_;
  // Shared by every run and query of a test, including its cancel flag: a flag raised for one run
  // stays up until it is lowered again.
  EngineContext ctx_ = new_run_handle(real_duckdb());
};

// The base URL gets a trailing slash on purpose: the path assertions then show that joining it
// with "/v1/..." gives no double slash. Keys in extra replace the defaults of the same name.
Json ai_llm_props(const AiPeer& peer, Json extra = Json::object()) {
  Json p = {{"apiKey", "sk-test"}, {"baseUrl", peer.base_url() + "/"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST_F(AiSteps, LlmSendsTheDocumentedRequestAndLandsTheAnswers) {
  table("CREATE TABLE src AS SELECT * FROM (VALUES (1, 'Ann', 42), (2, 'Bo', NULL)) t(id, name, age)");
  // The reply is chosen by the request's content, not by its arrival number, so each answer
  // belongs to a known row. The spaces around "first" must survive to the landed column, because a
  // plain text answer is not trimmed.
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    return AiPeerReply{200, chat_reply(req.body.find("Ann") != std::string::npos ? " first " : "second")};
  });
  auto r = run("xf.ai.llm", ai_llm_props(peer, {{"promptTemplate", "Name: {name}, age {age}"},
                                             {"systemPrompt", " "},
                                             {"temperature", 0.5},
                                             {"maxTokens", 20},
                                             {"headers", {{"X-Org", "o1"}}}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.llm (gpt-4o-mini): 2 row(s) -> out");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  // The whole body is compared as text, so key order and number formatting count too. A system
  // prompt of a single space is still sent as a message rather than treated as absent.
  EXPECT_EQ(seen[0].body,
            R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":" "},{"role":"user","content":"Name: Ann, age 42"}],"temperature":0.5,"max_tokens":20})");
  // Bo's age is NULL and renders as nothing, leaving the blank after "age" in place.
  EXPECT_NE(seen[1].body.find(R"("content":"Name: Bo, age "})"), std::string::npos) << seen[1].body;
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("X-Org"), "o1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(rows("SELECT id, completion FROM out ORDER BY id"),
            Json::parse(R"([{"id":1,"completion":" first "},{"id":2,"completion":"second"}])"));
}

TEST_F(AiSteps, LlmJsonSchemaRepliesAreUnwrappedCheckedAndExpanded) {
  table("CREATE TABLE src AS SELECT * FROM (VALUES ('a'), ('b')) t(text)");
  // The object arrives inside a Markdown code fence, which has to be removed before parsing. Its
  // "ok" field is not in the schema, yet it is accepted and expanded into a column like "total".
  AiPeer peer([](const AiPeerRequest&, std::size_t) {
    return AiPeerReply{200, chat_reply("```json\n{\"total\": 12, \"ok\": true}\n```")};
  });
  // The blanks around the format and the schema name are there to be trimmed: the request below
  // carries "invoice" without them.
  Json props = ai_llm_props(peer, {{"responseFormat", " json_schema "},
                                {"schemaName", " invoice "},
                                {"jsonSchema", R"({"properties":{"total":{"type":"number"}},"required":["total"]})"},
                                {"expandColumns", true}});
  auto r = run("xf.ai.llm", props);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(peer.requests()[0].body.find(
                R"("response_format":{"type":"json_schema","json_schema":{"name":"invoice","strict":true,"schema":{"properties":{"total":{"type":"number"}},"required":["total"]}}})"),
            std::string::npos)
      << peer.requests()[0].body;
  EXPECT_EQ(rows("SELECT * FROM out ORDER BY text"),
            Json::parse(R"([{"text":"a","total":12,"ok":true},{"text":"b","total":12,"ok":true}])"));

  // A schema field named like an input column stops the step before any request.
  props["jsonSchema"] = R"({"properties":{"text":{"type":"string"}}})";
  // Taken after the successful run, so the final comparison shows that neither of the two refused
  // runs below reached the endpoint.
  const std::size_t before = peer.count();
  r = run("xf.ai.llm", props);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ai.llm: the schema field \"text\" has the same name as an upstream column, so expanding it would "
            "silently overwrite the input. Rename one of them.");
  // A schema of blanks counts as no schema, and is reported as such rather than as a JSON parse
  // error.
  props["jsonSchema"] = "   ";
  r = run("xf.ai.llm", props);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ai.llm: response format is JSON Schema but no schema was given");
  EXPECT_EQ(peer.count(), before);
}

TEST_F(AiSteps, LlmInvalidReplyFailsOrTurnsNull) {
  table("CREATE TABLE src AS SELECT * FROM (VALUES ('a')) t(text)");
  // The total is a string of digits where the schema wants a number. It is not converted, so the
  // check fails even though the text reads as 12.
  AiPeer peer([](const AiPeerRequest&, std::size_t) { return AiPeerReply{200, chat_reply("{\"total\": \"12\"}")}; });
  Json props = ai_llm_props(peer, {{"responseFormat", "json_schema"},
                                {"jsonSchema", R"({"properties":{"total":{"type":"number"}},"required":["total"]})"}});
  auto r = run("xf.ai.llm", props);
  ASSERT_FALSE(r);
  // Rows are numbered from 0 in this message, and the raw reply is quoted so that a user can see
  // what the model said.
  EXPECT_EQ(r.error().message(),
            "ai.llm: row 0: field \"total\" should be number and is string. The reply was: {\"total\": \"12\"}");
  // With this setting the same bad reply no longer stops the step: the row is kept and its
  // completion lands as NULL.
  props["onInvalid"] = "null";
  r = run("xf.ai.llm", props);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows(), Json::parse(R"([{"text":"a","completion":null}])"));
}

TEST_F(AiSteps, LlmCheckpointsAnswerASecondRunWithoutRequests) {
  table("CREATE TABLE src AS SELECT * FROM range(3) t(id)");
  AiPeer peer([](const AiPeerRequest&, std::size_t n) { return AiPeerReply{200, chat_reply("a" + std::to_string(n))}; });
  ScopedEnv workspace("SORBEL_WORKSPACE", dir_.path().string());
  // The template gives the three rows different prompts, so each one has a checkpoint entry of its
  // own to match.
  Json props = ai_llm_props(peer, {{"checkpoint", true}, {"promptTemplate", "row {id}"}});
  auto first = run("xf.ai.llm", props, "Sales Report.v2");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(peer.count(), 3u);
  // The pipeline name is made fit for a directory: the space and the dot in "Sales Report.v2" both
  // become underscores. The node id names the file.
  const auto file = dir_.path() / "state" / "Sales_Report_v2" / "checkpoints" / "out.ndjson";
  ASSERT_TRUE(std::filesystem::exists(file));
  auto second = run("xf.ai.llm", props, "Sales Report.v2");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, "ai.llm (gpt-4o-mini): 3 row(s) -> out (3 reused from the checkpoint, 0 called)");
  EXPECT_EQ(peer.count(), 3u);
  // The schema name is not part of the fingerprint; the temperature is.
  props["schemaName"] = "other";
  ASSERT_TRUE(run("xf.ai.llm", props, "Sales Report.v2"));
  EXPECT_EQ(peer.count(), 3u);
  // A new temperature makes all three stored answers unusable, so three more requests bring the
  // count from 3 to 6.
  props["temperature"] = 0.7;
  ASSERT_TRUE(run("xf.ai.llm", props, "Sales Report.v2"));
  EXPECT_EQ(peer.count(), 6u);

  // Hides the workspace set above until the test ends. The two guards are destroyed in reverse
  // order, so the outer one restores the environment last.
  ScopedEnv no_workspace("SORBEL_WORKSPACE", std::nullopt);
  auto refused = run("xf.ai.llm", props);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_EQ(refused.error().message(),
            "ai.llm: checkpointing needs a workspace (SORBEL_WORKSPACE) to keep completed items in");
}

// The request ceiling is exact however many workers race for it, and the rest pass through.
TEST_F(AiSteps, RequestCeilingSendsExactlyThatManyAtFullConcurrency) {
  table("CREATE TABLE src AS SELECT range AS id, 'x' AS text FROM range(100)");
  // Each reply reports 2 input and 1 output tokens. Ten replies therefore give the 20 and 10 in
  // the message below.
  AiPeer peer([](const AiPeerRequest&, std::size_t) { return AiPeerReply{200, chat_reply("y", 2, 1), {}, 5}; });
  // Eight workers against a ceiling of ten: once each has sent one request, two are left for all
  // of them to compete for. Checking the ceiling and counting the request must act as one step, or
  // the peer would see more than ten.
  auto r = run("xf.ai.llm", ai_llm_props(peer, {{"maxRequests", 10}, {"concurrency", 8}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(peer.count(), 10u);
  // Reaching the ceiling is a success with a marker in front of the text, not an error. The marker
  // has to be taken off before reason and message can be read separately.
  auto incomplete = strip_incomplete_marker(*r);
  ASSERT_TRUE(incomplete) << *r;
  EXPECT_EQ(incomplete->reason, "budget:maxRequests");
  EXPECT_EQ(incomplete->message,
            "ai.llm: stopped at the budget:maxRequests ceiling after 10 request(s), 20 input + 10 output token(s); "
            "10 row(s) done, the rest not attempted");
  // count(completion) skips NULLs: all 100 rows land, and the 90 that were never asked have no
  // answer.
  EXPECT_EQ(rows("SELECT count(*) AS n, count(completion) AS answered FROM out"),
            Json::parse(R"([{"n":100,"answered":10}])"));
}

TEST_F(AiSteps, EmptyInputLandsAnEmptyRelationWithoutAnyCheck) {
  table("CREATE TABLE src (id INTEGER, text VARCHAR)");
  ScopedEnv no_workspace("SORBEL_WORKSPACE", std::nullopt);
  for (const char* component : {"xf.ai.llm", "xf.ai.classify", "xf.ai.embed"}) {
    // For a table with rows, these settings would be refused: checkpoints without a workspace, and
    // a JSON schema format without a schema. With no rows the step must finish before it looks at
    // either.
    Json props = {{"apiKey", "k"}, {"baseUrl", "http://127.0.0.1:9"}, {"checkpoint", true}, {"categories", "a"},
                  {"responseFormat", "json_schema"}};
    auto r = run(component, props);
    ASSERT_TRUE(r) << r.error().display();
    // Drops the "xf." prefix, because messages name a step as "ai.llm" and so on.
    const std::string word = std::string(component).substr(3);
    EXPECT_EQ(*r, word + ": 0 upstream rows -> out");
    // Only the input's columns land; no output column is added for an empty input. Each pass of
    // the loop lands on the same out, so a step must be able to replace the relation left by the
    // one before.
    EXPECT_EQ(rows("SELECT column_name FROM (DESCRIBE out)"), Json::parse(R"([{"column_name":"id"},{"column_name":"text"}])"));
  }
}

TEST_F(AiSteps, ClassifyMatchesTheAnswerToTheListOrSaysUnknown) {
  table("CREATE TABLE src AS SELECT * FROM (VALUES (1, 'good'), (2, 'bad'), (3, 'meh'), (4, NULL)) t(id, text)");
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    // The default answer serves the rows 'meh' and NULL. Its final period keeps it from matching
    // "negative", so both become UNKNOWN, while " POSITIVE " matches once blanks and case are
    // ignored.
    std::string answer = "Negative.";
    if (req.body.find(R"("content":"good")") != std::string::npos) answer = " POSITIVE ";
    if (req.body.find(R"("content":"bad")") != std::string::npos) answer = "negative";
    return AiPeerReply{200, chat_reply(answer)};
  });
  // The list is split at commas, its parts are trimmed and the empty one is dropped, which leaves
  // the three names seen in the prompt below.
  auto r = run("xf.ai.classify", ai_llm_props(peer, {{"categories", "positive, neutral ,, negative"}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.classify (gpt-4o-mini): 4 row(s) -> out");
  const auto seen = peer.requests();
  EXPECT_EQ(seen[0].body,
            R"({"model":"gpt-4o-mini","temperature":0.0,"messages":[{"role":"system","content":"You are a strict classifier. Pick exactly one of these categories: positive, neutral, negative. Reply with only the category name and nothing else."},{"role":"user","content":"good"}]})");
  // A NULL text is not skipped: the fourth request carries an empty user message.
  EXPECT_NE(seen[3].body.find(R"({"role":"user","content":""})"), std::string::npos);
  // What lands is the spelling from the category list, not the model's: " POSITIVE " is stored as
  // "positive".
  EXPECT_EQ(rows("SELECT id, category FROM out ORDER BY id"),
            Json::parse(R"([{"id":1,"category":"positive"},{"id":2,"category":"negative"},{"id":3,"category":"UNKNOWN"},{"id":4,"category":"UNKNOWN"}])"));
}

TEST_F(AiSteps, ClassifyThroughTheGatewayAddsTheConfidence) {
  table("CREATE TABLE src AS SELECT * FROM (VALUES ('x'), ('y')) t(text)");
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    if (req.body.find(R"("state":"x")") != std::string::npos)
      return AiPeerReply{200, R"({"answers":{"category":{"choice":"spam ","probabilities":{"spam":0.875}}}})"};
    // This reply gives a probability only for "spam", which was not chosen. The confidence of
    // "ham" must then be null, not the 0.1 of the other category.
    return AiPeerReply{200, R"({"answers":{"category":{"choice":"Ham","probabilities":{"spam":0.1}}}})"};
  });
  // "spam" is listed twice. In the request below the instructions repeat it, while the criteria
  // object has one key for each distinct name. The confidence column takes its name from
  // outputColumn plus "_confidence".
  auto r = run("xf.ai.classify", ai_llm_props(peer, {{"provider", "zod"}, {"categories", "spam,ham,spam"}, {"outputColumn", "label"}}));
  ASSERT_TRUE(r) << r.error().display();
  const auto seen = peer.requests();
  EXPECT_EQ(seen[0].path, "/v1/evaluate");
  EXPECT_EQ(seen[0].body,
            R"({"model":"dadiriru-za/zod","state":"x","questions":{"category":{"type":"choice","instructions":"Classify the text into exactly one of these categories: spam, ham, spam.","criteria":{"spam":null,"ham":null}}}})");
  EXPECT_EQ(rows("SELECT * FROM out ORDER BY text"),
            Json::parse(R"([{"text":"x","label":"spam","label_confidence":0.875},{"text":"y","label":"ham","label_confidence":null}])"));
}

TEST_F(AiSteps, EmbedSendsBatchesAndRefusesAWrongCount) {
  // Row 3 has a NULL text and must still keep its place in the batch. The input already has a
  // column called embedding, which the step's result replaces.
  table("CREATE TABLE src AS SELECT range AS id, CASE WHEN range = 3 THEN NULL ELSE 't' || range END AS text, "
        "0 AS embedding FROM range(250)");
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    const Json body = Json::parse(req.body);
    Json data = Json::array();
    // The first element is the text's position within its own request. Row 101 is second in the
    // batch that starts at row 100, so it must land with 1.0; a result written to the wrong row
    // would show another number.
    for (std::size_t i = 0; i < body["input"].size(); ++i) data.push_back({{"embedding", {static_cast<int>(i), 0.5}}});
    return AiPeerReply{200, Json{{"data", data}}.dump()};
  });
  auto r = run("xf.ai.embed", ai_llm_props(peer, {{"concurrency", 2}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.embed (text-embedding-3-small): embedded 250 row(s) into out");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& s : seen) sizes.push_back(Json::parse(s.body)["input"].size());
  // Two workers send the batches, so their arrival order is not fixed. Sorting leaves just the
  // split to compare: 250 rows make 100, 100 and 50.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 100, 100}));
  EXPECT_EQ(seen[0].path, "/v1/embeddings");
  EXPECT_EQ(rows("SELECT id, embedding FROM out WHERE id IN (0, 3, 101) ORDER BY id"),
            Json::parse(R"([{"id":0,"embedding":[0.0,0.5]},{"id":3,"embedding":[3.0,0.5]},{"id":101,"embedding":[1.0,0.5]}])"));

  // Answers with one vector whatever is asked. Two texts then have no certain pairing with the
  // vectors, so the step fails instead of landing a partial batch.
  AiPeer short_peer([](const AiPeerRequest&, std::size_t) { return AiPeerReply{200, R"({"data":[{"embedding":[1]}]})"}; });
  r = run("xf.ai.embed", ai_llm_props(short_peer, {{"batchSize", 2}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ai.embed: expected 2 embeddings, got 1");
}

TEST_F(AiSteps, EmbedCeilingAfterTheFirstBatchAndCheckpointReuse) {
  table("CREATE TABLE src AS SELECT range AS id, 't' || range AS text FROM range(5)");
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    const Json body = Json::parse(req.body);
    Json data = Json::array();
    for (std::size_t i = 0; i < body["input"].size(); ++i) data.push_back({{"embedding", {1}}});
    return AiPeerReply{200, Json{{"data", data}, {"usage", {{"prompt_tokens", 4}}}}.dump()};
  });
  ScopedEnv workspace("SORBEL_WORKSPACE", dir_.path().string());
  // One request of two texts is allowed, so rows 0 and 1 are embedded and the other three land as
  // NULL.
  auto r = run("xf.ai.embed", ai_llm_props(peer, {{"batchSize", 2}, {"maxRequests", 1}, {"checkpoint", true}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(peer.count(), 1u);
  // The unstripped form of a stopped run: the marker, the reason, a space, then the message. The
  // replies give no output count, which is reported as 0.
  EXPECT_EQ(*r, std::string(kIncompleteMarker) +
                    "budget:maxRequests ai.embed: stopped at the budget:maxRequests ceiling after 1 request(s), 4 input "
                    "+ 0 output token(s); 2 row(s) done, the rest not attempted");
  EXPECT_EQ(rows("SELECT id, embedding FROM out ORDER BY id"),
            Json::parse(R"([{"id":0,"embedding":[1]},{"id":1,"embedding":[1]},{"id":2,"embedding":null},)"
                        R"({"id":3,"embedding":null},{"id":4,"embedding":null}])"));
  // Without the ceiling the stored rows are reused and only the rest is asked.
  r = run("xf.ai.embed", ai_llm_props(peer, {{"batchSize", 2}, {"checkpoint", true}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.embed (text-embedding-3-small): embedded 5 row(s) into out (2 reused from the checkpoint, 3 embedded)");
  // One request from the first run plus two from the second: rows 2 and 3 together, then row 4
  // alone. Removing maxRequests did not invalidate the stored rows.
  EXPECT_EQ(peer.count(), 3u);
}

TEST_F(AiSteps, ACancelledRunStartsNothing) {
  table("CREATE TABLE src AS SELECT 'a' AS text");
  AiPeer peer([](const AiPeerRequest&, std::size_t) { return AiPeerReply{200, chat_reply("x")}; });
  // Raised before the first run, so each step has to notice it before sending a request or
  // creating its table.
  ctx_.cancel->store(true);
  for (const char* component : {"xf.ai.llm", "xf.ai.classify", "xf.ai.embed"}) {
    auto r = run(component, ai_llm_props(peer, {{"categories", "a"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  }
  // The query below uses the same run handle, so the flag is lowered first.
  ctx_.cancel->store(false);
  EXPECT_EQ(peer.count(), 0u);
  // Asks the catalog instead of selecting from out, since the expected outcome is that no such
  // table exists.
  EXPECT_EQ(rows("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'out'"), Json::parse(R"([{"n":0}])"));
}

struct AnswerCase {
  // Also the name of the generated test, so it may hold only letters, digits and underscores and
  // must be unique in the list.
  const char* name;
  const char* answer;
  const char* schema;
  const char* result;  // the parsed value, or the check's message
};
class LlmAnswerCheck : public testing::TestWithParam<AnswerCase> {};
TEST_P(LlmAnswerCheck, Decides) {
  const auto& c = GetParam();
  Json schema = c.schema ? Json::parse(c.schema) : Json();
  // A case without a schema passes a null pointer, not a pointer to a null JSON value; that is how
  // the function is told to accept any JSON.
  auto r = check_llm_answer(c.answer, c.schema ? &schema : nullptr);
  // Success and failure are compared through one string: the compact dump of the value, or the
  // check's message.
  EXPECT_EQ(r ? r->dump() : r.error(), c.result);
}
constexpr const char* kAiTotalSchema = R"({"properties":{"total":{"type":"number"}},"required":["total"]})";
// Nothing is required here, so these cases turn on the type alone. 3.0 has no fraction and passes
// as an integer, still written 3.0; 3.5 is refused and described as a number.
constexpr const char* kAiCountSchema = R"({"properties":{"n":{"type":"integer"}}})";
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmAnswerCheck,
    testing::Values(AnswerCase{"fenced", "```json\n{\"a\": 1}\n```", nullptr, R"({"a":1})"},
                    AnswerCase{"any_json_without_schema", " [1,2] ", nullptr, "[1,2]"},
                    AnswerCase{"not_an_object", "[1,2]", kAiTotalSchema, "the reply is JSON but not an object, and the schema declares one"},
                    AnswerCase{"missing", "{}", kAiTotalSchema, "the reply is missing the required field \"total\""},
                    AnswerCase{"wrong_type", R"({"total":"12"})", kAiTotalSchema, "field \"total\" should be number and is string"},
                    AnswerCase{"whole_float_is_integer", R"({"n":3.0})", kAiCountSchema, R"({"n":3.0})"},
                    AnswerCase{"fraction_is_not", R"({"n":3.5})", kAiCountSchema, "field \"n\" should be integer and is number"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LlmPromptTemplate, RendersRowValues) {
  const Json row = Json::parse(R"({"name":"Ann","age":42,"nullcol":null,"tags":["a","b"],"x":1})");
  EXPECT_EQ(render_prompt_template("Name: {name}, age {age}", row), "Name: Ann, age 42");
  // A column that does not exist and one that is null both render as nothing; neither is an error.
  EXPECT_EQ(render_prompt_template("{missing} and {nullcol}", row), " and ");
  EXPECT_EQ(render_prompt_template("{tags}", row), R"(["a","b"])");
  // Without a closing brace there is no placeholder, so the text stays as written.
  EXPECT_EQ(render_prompt_template("a {b", row), "a {b");
  // The first brace already opens the placeholder, so the name read is "{x", which no column has.
  // The result is empty although x is 1.
  EXPECT_EQ(render_prompt_template("{{x}", row), "");
}

}  // namespace
}  // namespace sorbel
