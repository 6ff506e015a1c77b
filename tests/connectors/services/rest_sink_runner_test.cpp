// snk.rest and snk.webhook through the real sorbel-runner: a CSV source's rows sent to an
// endpoint, compared as the exact requests that arrived. No REST server is packaged here, so
// the endpoint is the scripted loopback peer of tests/support/scripted_http_peer.h.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_peer.h"

namespace sorbel {
namespace rest_sink_runner_cases {
namespace {

using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

// in.csv -> one node per sink, each with its component and properties.
std::string csv_to_sinks(const std::vector<std::pair<std::string, std::string>>& sinks) {
  std::string nodes = R"({"id":"in","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
                          "properties":{"path":"in.csv"}}})";
  std::string edges;
  int n = 0;
  for (const auto& [component, props] : sinks) {
    const std::string id = "out" + std::to_string(++n);
    nodes += R"(,{"id":")" + id + R"(","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" + component +
             R"(","properties":)" + props + "}}";
    edges += std::string(edges.empty() ? "" : ",") + R"({"id":"e)" + id + R"(","source":"in","target":")" + id + R"("})";
  }
  return R"({"formatVersion":1,"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}";
}

std::string all_logs(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() == "runtime.log") text += e2e::read_text(e.path());
  return text;
}

TEST(RestSinkRunner, SendsTheCsvRowsAsABatchAndAsForms) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.status = 201, .body = "{}"}; });
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "in.csv", "id,name\n1,Ada\n2,Grace Hopper & co\n");
  e2e::write_text(
      dir.path() / "p.json",
      csv_to_sinks({{"snk.rest", R"({"url":")" + peer.base_url() + R"(/v1/orders","method":"PUT","bodyWrap":"records",
                                    "headers":{"X-Tenant":"acme"},"authType":"bearer","authToken":"tok-e2e-secret"})"},
                    {"snk.webhook", R"({"url":")" + peer.base_url() + R"(/hook",
                                       "headers":{"Content-Type":"application/x-www-form-urlencoded"}})"}}));
  auto r = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sent 1 batch (2 rows) to " + peer.base_url() + "/v1/orders"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sent 2 rows to " + peer.base_url() + "/hook"), std::string::npos) << r.out;

  std::vector<ScriptedRequest> batch, forms;
  for (const ScriptedRequest& req : peer.requests()) (req.path == "/hook" ? forms : batch).push_back(req);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].method, "PUT");
  EXPECT_EQ(batch[0].target, "/v1/orders");
  EXPECT_EQ(batch[0].body, R"({"records":[{"id":1,"name":"Ada"},{"id":2,"name":"Grace Hopper & co"}]})");
  EXPECT_EQ(batch[0].header("Authorization"), "Bearer tok-e2e-secret");
  EXPECT_EQ(batch[0].header("X-Tenant"), "acme");
  EXPECT_EQ(batch[0].header("content-type"), "application/json");
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].method, "POST");
  EXPECT_EQ(forms[0].body, "id=1&name=Ada");
  EXPECT_EQ(forms[1].body, "id=2&name=Grace%20Hopper%20%26%20co");

  const std::string log = all_logs(dir.path());
  EXPECT_FALSE(log.empty());
  EXPECT_EQ((r.out + r.err + log).find("tok-e2e-secret"), std::string::npos);
}

TEST(RestSinkRunner, AFailingRowFailsTheRunNamingTheAnswerAndWhatWasDelivered) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    if (req.body.find("\"id\":2") != std::string::npos)
      return ScriptedReply{.status = 500, .body = std::string(300, 'x')};
    return ScriptedReply{.status = 200};
  });
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "in.csv", "id,name\n1,a\n2,b\n3,c\n");
  const std::string url = "http://svc:pw-e2e-secret@127.0.0.1:" + std::to_string(peer.port()) + "/hook";
  e2e::write_text(dir.path() / "p.json",
                  csv_to_sinks({{"snk.webhook", R"({"url":")" + url + R"(","authType":"apikey",
                                                   "authToken":"X-Api-Key: key-e2e-secret"})"}}));
  auto r = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string shown = r.out + r.err;
  EXPECT_NE(shown.find("HTTP 500 from " + peer.base_url() + "/hook: " + std::string(200, 'x') +
                       " (1 of 3 rows were delivered before this one)"),
            std::string::npos)
      << shown;
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);  // no retry, and the third row is never sent
  EXPECT_EQ(requests[0].header("X-Api-Key"), "key-e2e-secret");
  const std::string log = all_logs(dir.path());
  for (std::string_view secret : {"pw-e2e-secret", "key-e2e-secret"})
    EXPECT_EQ((shown + log).find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace rest_sink_runner_cases
}  // namespace sorbel
