// snk.salesforce through the real sorbel-runner: a CSV source feeds the sink, which writes its
// rows to the sObject collections resource of a scripted loopback peer (no Salesforce org is
// packaged here; tests/support/scripted_http_peer.h) and leaves its result files.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_peer.h"
#include "tests/support/test_files.h"

namespace sorbel::e2e {
namespace sf_runner {

using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

using testing_support::files_holding;

TEST(SalesforceRunner, CsvRowsReachTheCollectionsResourceAndTheResultFiles) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    const Json records = Json::parse(req.body)["records"];
    Json answer = Json::array();
    for (const Json& record : records) {
      if (record["Name"] == "bad")
        answer.push_back({{"success", false}, {"errors", {{{"statusCode", "FIELD_INTEGRITY_EXCEPTION"}, {"message", "no"}}}}});
      else
        answer.push_back({{"id", "001" + record["Name"].get<std::string>()}, {"success", true}});
    }
    return ScriptedReply{.status = 200, .body = answer.dump()};
  });
  TempDir dir;
  write_text(dir.path() / "accounts.csv", "Name,Rating\nacme,Hot\nbad,Cold\nglobex,Warm\n");
  const std::string pipeline = R"({"formatVersion":1,"nodes":[
    {"id":"in","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"accounts.csv"}}},
    {"id":"sf","position":{"x":1,"y":0},"data":{"label":"Accounts","componentId":"snk.salesforce",
     "properties":{"instanceUrl":")" + peer.base_url() + R"(","accessToken":"${ENV:SF_E2E_TOKEN}","object":"Account",
                   "batchSize":2,"resultsPath":"results","failOnError":OPTION}}}],
    "edges":[{"id":"e1","source":"in","target":"sf"}]})";
  auto with_option = [&](const std::string& value) {
    std::string text = pipeline;
    text.replace(text.find("OPTION"), 6, value);
    return text;
  };
  const EnvChanges env{{"SORBEL_WORKSPACE", dir.path().string()}, {"SF_E2E_TOKEN", "sf-e2e-secret-token"}};

  write_text(dir.path() / "load.json", with_option("false"));
  auto r = run_runner({"--pipeline", "load.json"}, dir.path(), env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("salesforce insert Account: 2 succeeded, 1 failed"), std::string::npos) << r.out;

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/services/data/v60.0/composite/sobjects");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sf-e2e-secret-token");
  EXPECT_EQ(requests[0].body, R"({"allOrNone":false,"records":[{"attributes":{"type":"Account"},"Name":"acme","Rating":"Hot"},)"
                              R"({"attributes":{"type":"Account"},"Name":"bad","Rating":"Cold"}]})");
  EXPECT_EQ(Json::parse(requests[1].body)["records"].size(), 1u);

  std::string success, error;
  for (const auto& entry : fs::directory_iterator(dir.path() / "results")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("_success.csv")) success = read_text(entry.path());
    if (name.ends_with("_error.csv")) error = read_text(entry.path());
  }
  EXPECT_EQ(success, "Name,Rating,sf__Id\nacme,Hot,001acme\nglobex,Warm,001globex\n");
  EXPECT_EQ(error, "Name,Rating,sf__StatusCode,sf__Message\nbad,Cold,FIELD_INTEGRITY_EXCEPTION,no\n");

  // The same failure with failOnError on fails the run.
  write_text(dir.path() / "strict.json", with_option("true"));
  auto strict = run_runner({"--pipeline", "strict.json"}, dir.path(), env);
  EXPECT_EQ(strict.code, 1) << strict.out << strict.err;
  EXPECT_NE((strict.out + strict.err).find("First errors: FIELD_INTEGRITY_EXCEPTION: no"), std::string::npos)
      << strict.out << strict.err;

  // The token reached the peer, and nothing the runs printed or left behind.
  for (const std::string& text : {r.out, r.err, strict.out, strict.err})
    EXPECT_EQ(text.find("sf-e2e-secret-token"), std::string::npos) << text;
  EXPECT_TRUE(files_holding(dir.path(), "sf-e2e-secret-token").empty());
}

}  // namespace sf_runner
}  // namespace sorbel::e2e
