// The request conventions every HTTP API connector of the family shares: the three outcomes,
// each connector's wording, the quoted body prefix and the endpoint's trailing slashes.

#include <gtest/gtest.h>

#include <string>

#include "engine/connectors/services/service_http.h"
#include "tests/connectors/services/services_test_support.h"

namespace sorbel::services_testing {
namespace {

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(ServiceHttp, AnswersBelow400AreReturnedAndStatusErrorsQuoteACharacterPrefix) {
  // 301 three-byte characters: the quote keeps exactly 300 characters, not 300 bytes.
  std::string long_body;
  for (int i = 0; i < 301; ++i) long_body += "\xe2\x82\xac";
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) {
    if (req.path == "/ok") return ScriptedReply{.status = 201, .body = R"({"b":1,"a":2})"};
    if (req.path == "/text") return ScriptedReply{.status = 200, .body = "<html>", .content_type = "text/html"};
    if (req.path == "/binary") return ScriptedReply{.status = 500, .body = "\xff\xfe oops"};
    return ScriptedReply{.status = 503, .body = long_body};
  });
  auto ok = send_service_request(http_agent(), get(peer.base_url() + "/ok"), kElasticHttpWords);
  ASSERT_TRUE(ok) << ok.error().display();
  auto parsed = service_response_json(*ok, kElasticHttpWords);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"b":1,"a":2})");  // member order kept

  auto failed = send_service_request(http_agent(), get(peer.base_url() + "/busy"), kElasticHttpWords);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  std::string expected_prefix;
  for (int i = 0; i < 300; ++i) expected_prefix += "\xe2\x82\xac";
  EXPECT_EQ(failed.error().message(), "Elastic HTTP 503 from " + peer.base_url() + "/busy: " + expected_prefix);

  auto sink = send_service_request(http_agent(), get(peer.base_url() + "/busy"), kRestSinkHttpWords);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().message().size(), ("HTTP 503 from " + peer.base_url() + "/busy: ").size() + 200 * 3);

  // A body that is not text is quoted as empty.
  auto binary = send_service_request(http_agent(), get(peer.base_url() + "/binary"), kQdrantHttpWords);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "qdrant HTTP 500 from " + peer.base_url() + "/binary: ");

  auto text = send_service_request(http_agent(), get(peer.base_url() + "/text"), kRestSourceHttpWords);
  ASSERT_TRUE(text);
  auto not_json = service_response_json(*text, kRestSourceHttpWords);
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message().starts_with("REST response not JSON: Failed to read JSON: "))
      << not_json.error().message();
}

TEST(ServiceHttp, ATransportFailureNamesTheUrlWithoutItsUserInformation) {
  // Nothing listens on the port a peer held a moment ago.
  std::string url;
  {
    ScriptedHttpPeer gone([](const ScriptedRequest&) { return ScriptedReply{}; });
    url = "http://ann:s3cret@127.0.0.1:" + std::to_string(gone.port()) + "/v1";
  }
  auto r = send_service_request(http_agent(), get(url), kWeaviateHttpWords);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(r.error().message().starts_with("weaviate transport to http://127.0.0.1:")) << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
}

TEST(ServiceHttp, EndpointsLoseEveryTrailingSlash) {
  EXPECT_EQ(endpoint_without_trailing_slashes("http://h:9200///"), "http://h:9200");
  EXPECT_EQ(endpoint_without_trailing_slashes("http://h:9200"), "http://h:9200");
  EXPECT_EQ(endpoint_without_trailing_slashes("/"), "");
}

}  // namespace
}  // namespace sorbel::services_testing
