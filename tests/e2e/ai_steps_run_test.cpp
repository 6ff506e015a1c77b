// The AI steps through the real runner: a CSV through xf.ai.llm, xf.ai.classify and
// xf.ai.embed into a CSV sink, against a loopback endpoint (no model server exists here), and
// a run stopped at its request ceiling.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/ai_peer.h"

namespace sorbel::e2e {
namespace {

using testing_support::AiPeer;
using testing_support::AiPeerReply;
using testing_support::AiPeerRequest;
using testing_support::chat_reply;

// Pipelines are put together from JSON nodes and run through the runner against a loopback peer
// that picks its reply from the request's path and body. The first test sends two rows through
// three chained AI steps and checks the data, the number of requests and that the API key does not
// leak; the second checks the request ceiling and an HTTP error. The peer must be built before the
// document, since its address goes into the step properties, and must outlive the run.
std::string ai_node(const std::string& id, const std::string& type, const std::string& component, const Json& props) {
  Json n = {{"id", id},
            {"type", type},
            {"position", {{"x", 0}, {"y", 0}}},
            {"data", {{"label", id}, {"componentId", component}, {"properties", props}}}};
  return n.dump();
}

// Nodes arrive as serialised text and are joined with commas, while edges are built here with ids
// e0, e1 and so on. Each edge must name the `id` values given to ai_node.
std::string ai_pipeline(const std::vector<std::string>& nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
  std::string text = R"({"nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + nodes[i];
  text += R"(],"edges":[)";
  for (std::size_t i = 0; i < edges.size(); ++i)
    text += (i ? "," : "") + Json{{"id", "e" + std::to_string(i)}, {"source", edges[i].first}, {"target", edges[i].second}}.dump();
  return text + "]}";
}

TEST(AiStepsRun, LlmClassifyAndEmbedRunThroughTheRunner) {
  TempDir dir;
  // The order of these checks matters: the classify step sends the text of the earlier completion,
  // which also contains alpha or beta, so its request has to be recognised by its prompt before
  // the fallback reply is chosen. The embeddings reply holds two vectors because both rows are
  // expected in one request.
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    if (req.path == "/v1/embeddings") return AiPeerReply{200, R"({"data":[{"embedding":[1,2]},{"embedding":[3,4]}]})"};
    // The capital G differs from the configured category on purpose: the rows below must land with
    // `good`, the spelling in the step's properties.
    if (req.body.find("strict classifier") != std::string::npos) return AiPeerReply{200, chat_reply("Good")};
    return AiPeerReply{200, chat_reply("summary of " + std::string(req.body.find("alpha") != std::string::npos ? "alpha" : "beta"))};
  });
  write_text(dir.path() / "in.csv", "id,text\n1,alpha\n2,beta\n");
  const Json key = {{"apiKey", "sk-e2e-secret"}, {"baseUrl", peer.base_url()}};
  Json llm = key, classify = key, embed = key;
  llm["promptTemplate"] = "Summarise {text}";
  classify["categories"] = "good,bad";
  // The LLM step sets no output column, so this relies on `completion` being its default.
  classify["inputColumn"] = "completion";
  write_text(dir.path() / "ai.json",
             ai_pipeline({ai_node("in", "source", "src.csv", {{"path", "in.csv"}}), ai_node("llm", "transform", "xf.ai.llm", llm),
                       ai_node("cls", "transform", "xf.ai.classify", classify), ai_node("emb", "transform", "xf.ai.embed", embed),
                       ai_node("out", "sink", "snk.csv", {{"path", "out.csv"}})},
                      {{"in", "llm"}, {"llm", "cls"}, {"cls", "emb"}, {"emb", "out"}}));
  auto r = run_runner({"--pipeline", "ai.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The properties set no model, so the name in this line is the step's default.
  EXPECT_NE(r.out.find("ai.llm (gpt-4o-mini): 2 row(s) -> llm"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-e2e-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("sk-e2e-secret"), std::string::npos);
  const std::string out = read_text(dir.path() / "out.csv");
  // The match stops at the comma before the embedding, so the vector's text form is not pinned
  // here.
  EXPECT_NE(out.find("1,alpha,summary of alpha,good,"), std::string::npos) << out;
  EXPECT_NE(out.find("2,beta,summary of beta,good,"), std::string::npos) << out;
  // Two completions, two classifications and one embeddings request for both rows make five.
  EXPECT_EQ(peer.count(), 5u);
  // Nothing the run leaves behind (logs, records, the run database) holds the key; only the
  // pipeline file that the user wrote does.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path() == dir.path() / "ai.json") continue;
    EXPECT_EQ(read_text(entry.path()).find("sk-e2e-secret"), std::string::npos) << entry.path();
  }
}

TEST(AiStepsRun, ARunStoppedAtItsCeilingIsIncompleteAndAnHttpErrorHidesTheKey) {
  TempDir dir;
  // The 401 reply repeats the Authorization header, so the key comes back inside the server's own
  // error text and the runner has to mask it there too.
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    if (req.body.find("fail") != std::string::npos)
      return AiPeerReply{401, "bad key " + req.header("Authorization")};
    return AiPeerReply{200, chat_reply("ok")};
  });
  write_text(dir.path() / "in.csv", "id,text\n1,a\n2,b\n3,c\n");
  // Three rows need three requests, so a ceiling of two stops the step before the last row.
  Json llm = {{"apiKey", "sk-e2e-secret"}, {"baseUrl", peer.base_url()}, {"maxRequests", 2}};
  write_text(dir.path() / "cap.json",
             ai_pipeline({ai_node("in", "source", "src.csv", {{"path", "in.csv"}}), ai_node("llm", "transform", "xf.ai.llm", llm),
                       ai_node("out", "sink", "snk.csv", {{"path", "out.csv"}})},
                      {{"in", "llm"}, {"llm", "out"}}));
  auto r = run_runner({"--pipeline", "cap.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  // Read before the second run, which sends further requests to the same peer.
  EXPECT_EQ(peer.count(), 2u);
  EXPECT_NE((r.out + r.err).find("budget:maxRequests"), std::string::npos) << r.code << r.out << r.err;

  // Assigning a whole new object drops the ceiling of the first run. The fixed prompt contains the
  // word that makes the peer refuse, and zero retries keeps the step to one attempt.
  llm = {{"apiKey", "sk-e2e-secret"}, {"baseUrl", peer.base_url()}, {"promptTemplate", "fail"}, {"maxRetries", 0}};
  write_text(dir.path() / "fail.json",
             ai_pipeline({ai_node("in", "source", "src.csv", {{"path", "in.csv"}}), ai_node("llm", "transform", "xf.ai.llm", llm),
                       ai_node("out", "sink", "snk.csv", {{"path", "out.csv"}})},
                      {{"in", "llm"}, {"llm", "out"}}));
  r = run_runner({"--pipeline", "fail.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  EXPECT_NE(r.code, 0);
  // The match ends right after the scheme, leaving open what stands in for the key; the next check
  // only demands that the key is gone.
  EXPECT_NE((r.out + r.err).find("ai.llm HTTP 401: bad key Bearer "), std::string::npos) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("sk-e2e-secret"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace sorbel::e2e
