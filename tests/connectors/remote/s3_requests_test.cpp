// Object requests and listings against the loopback S3 fake (s3_fake.h: no real S3 peer is
// packaged here, so the fake speaks the S3 REST protocol in the test process).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "engine/connectors/remote/object_store/s3_requests.h"
#include "tests/connectors/remote/s3_fake.h"
#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

class S3Requests : public testing::Test {
 protected:
  void SetUp() override {
    env_.clear_http_env();
    access_.s3 = store_.config();
  }
  std::string read_all(ByteReader& reader, std::size_t piece = 7) {
    std::string out(piece, '\0'), all;
    while (true) {
      auto n = reader.read(std::span<char>(out.data(), out.size()));
      EXPECT_TRUE(n.has_value()) << n.error().display();
      if (!n || *n == 0) return all;
      all.append(out.data(), *n);
    }
  }
  ts::EnvGuard env_;
  ts::S3Fake store_;
  ArtifactAccess access_;
};

TEST_F(S3Requests, GetStreamsTheBodyAndEncodesTheKeyOnce) {
  store_.put("b", "a b/c%20d", "hello, streamed world");
  auto stream = s3_get_object_stream(*access_.s3, "b", "a b/c%20d");
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(read_all(**stream), "hello, streamed world");
  EXPECT_EQ(store_.requests().back().target, "/b/a%20b/c%2520d");

  auto missing = s3_get_object_stream(*access_.s3, "b", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Query);
  EXPECT_EQ(missing.error().message(), "s3 GET b/nope: HTTP 404: The specified key does not exist.");
}

TEST_F(S3Requests, ABigBodyIsNotHeldWholeAndAnEarlyDropStopsTheTransfer) {
  // 64 MiB is far beyond the stream's hand-over bound: reading a little and dropping the stream
  // must neither hang nor wait for the whole body.
  store_.put("b", "big", std::string(64u << 20, 'x'));
  auto stream = s3_get_object_stream(*access_.s3, "b", "big");
  ASSERT_TRUE(stream.has_value());
  char buffer[4096];
  auto n = (*stream)->read(buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_GT(*n, 0u);
  stream->reset();  // returns once the worker has stopped
}

TEST_F(S3Requests, SessionTokenIsSentAndSignedOnlyWhenGiven) {
  store_.put("b", "k", "v");
  ASSERT_TRUE(s3_head_object_entry(*access_.s3, "b", "k").has_value());
  EXPECT_EQ(store_.requests().back().header("x-amz-security-token"), "");
  S3ClientConfig with_token = *access_.s3;
  with_token.session_token = "tok";
  ASSERT_TRUE(s3_head_object_entry(with_token, "b", "k").has_value());
  const auto seen = store_.requests().back();
  EXPECT_EQ(seen.header("x-amz-security-token"), "tok");
  EXPECT_NE(seen.header("authorization").find("x-amz-security-token"), std::string::npos);
}

TEST_F(S3Requests, TargetExistsMeansHeadSucceededAndOnly404MeansAbsent) {
  store_.put("b", "there.csv", "1");
  EXPECT_EQ(artifact_target_exists(access_, "s3://b/there.csv"), true);
  EXPECT_EQ(artifact_target_exists(access_, "s3a://b/missing.csv"), false);
  store_.set_intercept([](const ts::S3FakeRequest& r) -> std::optional<ts::S3FakeReply> {
    if (r.path == "/b/locked.csv") return ts::S3FakeReply{403, "", {}};
    return std::nullopt;
  });
  auto locked = artifact_target_exists(access_, "s3://b/locked.csv");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message(), "s3 HEAD b/locked.csv: HTTP 403: ");
  // Without S3 settings nothing is asked.
  const std::size_t before = store_.requests().size();
  EXPECT_EQ(artifact_target_exists(ArtifactAccess{}, "s3://b/there.csv"), false);
  EXPECT_EQ(store_.requests().size(), before);
  auto bad = artifact_target_exists(access_, "s3:///k");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Config);

  const fs::path dir = ts::make_temp_dir("exists");
  EXPECT_EQ(artifact_target_exists(access_, dir.string()), true);
  EXPECT_EQ(artifact_target_exists(access_, (dir / "none").string()), false);
  fs::remove_all(dir);
}

TEST_F(S3Requests, RawCaptureToS3AndToLocalFoldersThatDoNotExistYet) {
  ASSERT_TRUE(write_raw_capture(access_, "s3://b/cap/page.json", "{\"a\":1}").has_value());
  EXPECT_EQ(store_.object("b", "cap/page.json"), "{\"a\":1}");

  const fs::path dir = ts::make_temp_dir("capture");
  const fs::path target = dir / "x" / "y" / "page.json";
  ASSERT_TRUE(write_raw_capture(access_, target.string(), "first").has_value());
  ASSERT_TRUE(write_raw_capture(access_, target.string(), "second").has_value());
  EXPECT_EQ(ts::read_file(target), "second");
  // Replaced through a rename: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  ts::write_file(dir / "file", "");
  auto blocked = write_raw_capture(access_, (dir / "file" / "sub" / "p.json").string(), "x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("rest: raw capture " + (dir / "file" / "sub").string() + ": "))
      << blocked.error().message();

  const std::size_t before = store_.requests().size();
  auto no_keys = write_raw_capture(ArtifactAccess{}, "s3://b/k", "x");
  ASSERT_FALSE(no_keys.has_value());
  EXPECT_EQ(no_keys.error().display(),
            "config: raw capture to s3://b/k needs S3 credentials - pick a saved S3 connection on "
            "this node, or capture to a local path.");
  EXPECT_EQ(store_.requests().size(), before);
  fs::remove_all(dir);
}

TEST_F(S3Requests, ARedirectIsNotFollowedAndNamesTheEndpoint) {
  store_.set_intercept([](const ts::S3FakeRequest& r) -> std::optional<ts::S3FakeReply> {
    if (r.method == "PUT")
      return ts::S3FakeReply{301,
                             "<Error><Code>PermanentRedirect</Code><Message>Use the other endpoint."
                             "</Message><Endpoint>b.s3.eu-west-1.example</Endpoint></Error>",
                             {{"Location", "http://127.0.0.1:1/elsewhere"}}};
    return std::nullopt;
  });
  auto put = write_raw_capture(access_, "s3://b/k", "x");
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().message().starts_with("s3 PUT b/k: HTTP 301 - ")) << put.error().message();
  EXPECT_NE(put.error().message().find(" - the bucket answers on 'b.s3.eu-west-1.example'; set that endpoint: "
                                       "Use the other endpoint.. A redirect is not followed here on purpose"),
            std::string::npos)
      << put.error().display();
  EXPECT_EQ(store_.requests().size(), 1u);
}

// The listing: pages bounded by the limit, folder markers skipped, keys unescaped.
TEST_F(S3Requests, ListingPagesStopAtTheLimitAndSkipFolderMarkers) {
  for (int i = 0; i < 2500; ++i) store_.put("b", fmt::format("in/{:05}.csv", i), "x");
  store_.put("b", "in/dir/", "");
  auto listed = s3_list_objects(*access_.s3, "b", "in/", 1200);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1200u);
  EXPECT_EQ(listed->back().key, "in/01199.csv");
  EXPECT_EQ(listed->front().size, 1);
  EXPECT_EQ(listed->front().etag, "e-1");
  EXPECT_EQ(listed->front().last_modified, "2026-12-16T10:00:00.000Z");
  const auto seen = store_.requests();
  ASSERT_EQ(seen.size(), 2u);  // 1000, then the 200 still wanted
  EXPECT_EQ(seen[0].query, "list-type=2&max-keys=1000&prefix=in%2F");
  EXPECT_NE(seen[1].query.find("max-keys=200"), std::string::npos);
  EXPECT_NE(seen[1].query.find("continuation-token="), std::string::npos);

  // The whole bucket, no prefix parameter; the folder marker is not returned.
  auto all = s3_list_objects(*access_.s3, "b", "", 10000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2500u);
  EXPECT_EQ(store_.requests().back().query.find("prefix"), std::string::npos);
}

TEST_F(S3Requests, ListingAnswersReadAsTextNotAsXml) {
  store_.set_intercept([](const ts::S3FakeRequest& r) -> std::optional<ts::S3FakeReply> {
    if (r.query.find("list-type=2") == std::string::npos) return std::nullopt;
    return ts::S3FakeReply{
        200,
        "<ListBucketResult><Contents><Key>a&amp;lt;b</Key><ETag>&quot;abc&quot;</ETag><Size>x</Size></Contents>"
        "<Contents><Key>dir/</Key></Contents><Contents><Key>c</Key></Contents>"
        "<IsTruncated>true</IsTruncated></ListBucketResult>",
        {}};
  });
  auto listed = s3_list_objects(*access_.s3, "b", "a/b c", 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "a&lt;b");
  EXPECT_EQ((*listed)[0].etag, "abc");
  EXPECT_EQ((*listed)[0].size, std::nullopt);
  EXPECT_EQ((*listed)[1].etag, std::nullopt);
  // Truncated without a token ends the listing after one page; the prefix went out encoded.
  ASSERT_EQ(store_.requests().size(), 1u);
  EXPECT_NE(store_.requests()[0].query.find("prefix=a%2Fb%20c"), std::string::npos);

  store_.set_intercept([](const ts::S3FakeRequest&) -> std::optional<ts::S3FakeReply> {
    return ts::S3FakeReply{403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", {}};
  });
  auto denied = s3_list_objects(*access_.s3, "b", "in/", 10);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "s3 LIST b/in/: HTTP 403: Access Denied");
}

}  // namespace
}  // namespace sorbel
