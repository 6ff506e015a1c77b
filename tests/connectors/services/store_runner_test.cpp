// The Redis and DynamoDB stages through the real sorbel-runner: a CSV written to a private
// redis-server by snk.redis and read back by src.redis into a CSV; a DynamoDB table scanned
// from the loopback stand-in (no DynamoDB server is packaged here) that SORBEL_DYNAMODB_ENDPOINT
// points the stage at.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/connectors/services/services_test_support.h"
#include "tests/connectors/services/store_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel {
namespace {

namespace e2e = sorbel::e2e;
using services_testing::ScriptedHttpPeer;
using services_testing::ScriptedReply;
using services_testing::ScriptedRequest;

using testing_util::source_to_sink_pipeline;

// Each test writes its input and a pipeline document into a temporary folder, runs the runner as a
// child process there, then checks the exit code, the printed summary and the data that came out.
// The Redis test feeds its first pipeline's output to a second one, so the final CSV shows that
// keys and values survive both directions. The DynamoDB test also inspects the requests its
// scripted peer received, because paging shows in them as well as in the rows. Both tests search
// the runner's output for the credential they configured.
TEST(StoreRunner, CsvIntoRedisAndBackIntoCsv) {
  std::string why;
  store_testing::RedisServer* server = store_testing::shared_redis(&why);
  ASSERT_NE(server, nullptr) << why;
  // The server is shared by the whole test program, so keys left by another test could match
  // "ok:*" and add rows to back.csv.
  server->flush();
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "in.csv", "id,name\n1,alpha\n2,beta\n3,gamma\n");
  // The password is the test user's: the run must not print it anywhere.
  const std::string url = std::string("redis://") + store_testing::kRedisTestUser + ":" +
                          store_testing::kRedisTestPassword + "@127.0.0.1:" + std::to_string(server->port()) + "/6";
  e2e::write_text(dir.path() / "write.json",
                  source_to_sink_pipeline("src.csv", R"({"path":"in.csv"})", "snk.redis",
                                          R"({"url":")" + url + R"(","keyColumn":"key","valueColumn":"name"})"));
  // keyColumn "key" is not a column of the CSV: the stage fails and says which column.
  auto missing = e2e::run_runner({"--pipeline", "write.json"}, dir.path(), {});
  EXPECT_NE(missing.code, 0);
  EXPECT_NE((missing.out + missing.err).find("redis: keyColumn 'key' not in row"), std::string::npos)
      << missing.out << missing.err;

  // The header now has the column that write.json names, so the same pipeline document can run
  // again unchanged. The keys start with "ok:" because the server lets this user touch only such
  // keys.
  e2e::write_text(dir.path() / "in.csv", "key,name\nok:1,alpha\nok:2,beta\nok:3,gamma\n");
  auto wrote = e2e::run_runner({"--pipeline", "write.json"}, dir.path(), {});
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  EXPECT_NE(wrote.out.find("redis: SET 3 key(s)"), std::string::npos) << wrote.out;
  // The value is read with redis-cli as the default user, so this check does not rely on
  // src.redis. The 6 is the database at the end of the URL; in database 0 the key would not be
  // found.
  EXPECT_EQ(server->cli({"GET", "ok:2"}, 6), "beta");
  // The failed run is searched too, since an error message could quote the URL with the password
  // in it.
  for (const auto* result : {&missing, &wrote})
    EXPECT_EQ((result->out + result->err).find(store_testing::kRedisTestPassword), std::string::npos);

  e2e::write_text(dir.path() / "read.json",
                  source_to_sink_pipeline("src.redis", R"({"url":")" + url + R"(","keyPattern":"ok:*"})", "snk.csv",
                                          R"({"path":"back.csv"})"));
  auto read = e2e::run_runner({"--pipeline", "read.json"}, dir.path(), {});
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_NE(read.out.find("redis: materialized 3 rows into src"), std::string::npos) << read.out;
  std::vector<std::string> lines = e2e::lines_of(e2e::read_text(dir.path() / "back.csv"));
  // One header and three rows. This has to stop the test on a mismatch, because lines[0] and
  // begin() + 1 below need at least one line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "key,value");
  std::sort(lines.begin() + 1, lines.end());  // SCAN promises no order
  EXPECT_EQ(lines, (std::vector<std::string>{"key,value", "ok:1,alpha", "ok:2,beta", "ok:3,gamma"}));
}

TEST(StoreRunner, DynamoDbTableIntoCsv) {
  // The reply depends only on the request body: without a start key it is page one, whose
  // LastEvaluatedKey tells the stage to go on; with one it is page two, which has no such key and
  // so ends the scan.
  ScriptedHttpPeer peer([](const ScriptedRequest& request) {
    if (request.body.find("ExclusiveStartKey") == std::string::npos)
      return ScriptedReply{200, R"({"Items":[{"id":{"N":"1"},"name":{"S":"ann"}}],"LastEvaluatedKey":{"id":{"N":"1"}}})",
                           "application/x-amz-json-1.0"};
    return ScriptedReply{200, R"({"Items":[{"id":{"N":"2"},"name":{"S":"bob"}}]})", "application/x-amz-json-1.0"};
  });
  e2e::TempDir dir;
  e2e::write_text(
      dir.path() / "p.json",
      source_to_sink_pipeline("src.dynamodb",
                              R"({"region":"eu-west-1","accessKeyId":"AKIDE2E","secretAccessKey":"e2e-dynamo-secret",
                                     "tableName":"people","limitPerPage":1})",
                              "snk.csv", R"({"path":"out.csv"})"));
  auto r = e2e::run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_DYNAMODB_ENDPOINT", peer.base_url()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dynamodb: scanned 2 row(s) from people (2 page(s)) -> src"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::read_text(dir.path() / "out.csv"), "id,name\n1,ann\n2,bob\n");
  EXPECT_EQ((r.out + r.err).find("e2e-dynamo-secret"), std::string::npos);
  const auto requests = peer.requests();
  // Stops here on any other count, as requests[1] is read next.
  ASSERT_EQ(requests.size(), 2u);
  // The second request must carry the first reply's LastEvaluatedKey unchanged, with its type tag,
  // and repeat the Limit taken from limitPerPage.
  EXPECT_EQ(requests[1].body, R"({"TableName":"people","Limit":1,"ExclusiveStartKey":{"id":{"N":"1"}}})");
  // Looks for the end of the signature's credential scope, which holds the configured region; the
  // date before it is left out because it changes from day to day.
  EXPECT_NE(requests[0].header("authorization")->find("/eu-west-1/dynamodb/aws4_request"), std::string::npos);
}

}  // namespace
}  // namespace sorbel
