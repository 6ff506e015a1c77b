#include "engine/context/s3/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

namespace ts = testing_support;

// ---------------------------------------------------------------------------------------------
// Addressing

struct TargetCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in the table and hold
  // only letters, digits and underscores. The views in this struct point at string literals, which
  // outlive the tests.
  std::string_view name;
  // Empty means the public service, where the host is built from the region; a value replaces that
  // host altogether.
  std::optional<std::string> endpoint;
  std::optional<std::string> url_style;
  bool use_tls;
  std::string_view bucket;
  std::string_view key;
  std::string_view host;
  std::string_view path;
};
class S3ObjectTargetCases : public testing::TestWithParam<TargetCase> {};
TEST_P(S3ObjectTargetCases, ChoosesHostAndPath) {
  const auto& c = GetParam();
  S3ClientConfig config;
  // Shows up in the expected host only for the two cases without an endpoint.
  config.region = "eu-central-1";
  config.endpoint = c.endpoint;
  config.url_style = c.url_style;
  config.use_tls = c.use_tls;
  S3ObjectTarget t = s3_object_target(config, c.bucket, c.key);
  EXPECT_EQ(t.host, c.host);
  EXPECT_EQ(t.path, c.path);
}
// Two rules meet in endpoint_already_names_bucket: "Data.Store.Example:443" is lowercased and
// loses the port that TLS implies, and since its first label already matches bucket "Data", the
// path is "/k" and not "/Data/k", even with style "path". A dotted bucket stays in the path even
// when "vhost" is asked for, because an extra label would fall outside a wildcard certificate.
// Style names are matched by case, so "VHOST" falls back to the path default. Slashes in a key
// separate path segments and are kept, while one in a bucket name becomes %2F.
INSTANTIATE_TEST_SUITE_P(
    Cases, S3ObjectTargetCases,
    testing::Values(
        TargetCase{"public_vhost", {}, {}, true, "data", "a/b.csv",
                   "data.s3.eu-central-1.amazonaws.com", "/a/b.csv"},
        TargetCase{"public_dotted_bucket_path_style", {}, {}, true, "my.data", "k",
                   "s3.eu-central-1.amazonaws.com", "/my.data/k"},
        TargetCase{"endpoint_defaults_to_path", "minio.local:9000", {}, false, "data", "k",
                   "minio.local:9000", "/data/k"},
        TargetCase{"endpoint_vhost", "minio.local:9000", "vhost", false, "data", "k",
                   "data.minio.local:9000", "/k"},
        TargetCase{"endpoint_already_names_bucket", "Data.Store.Example:443", "path", true,
                   "Data", "k", "data.store.example", "/k"},
        TargetCase{"vhost_dotted_bucket_stays_path", "store.example", "vhost", true, "my.data",
                   "k", "store.example", "/my.data/k"},
        TargetCase{"default_tls_port_dropped", "Store.Example:443", {}, true, "b", "k",
                   "store.example", "/b/k"},
        TargetCase{"default_plain_port_dropped", "store.example:80", {}, false, "b", "k",
                   "store.example", "/b/k"},
        TargetCase{"other_port_kept", "store.example:9000", {}, true, "b", "k",
                   "store.example:9000", "/b/k"},
        TargetCase{"tls_port_kept_without_tls", "store.example:443", {}, false, "b", "k",
                   "store.example:443", "/b/k"},
        TargetCase{"unknown_style_ignored", "store.example", "VHOST", true, "b", "k",
                   "store.example", "/b/k"},
        TargetCase{"key_blanks_and_slashes", "store.example", "path", true, "b",
                   "dir one/file two.csv", "store.example", "/b/dir%20one/file%20two.csv"},
        TargetCase{"bucket_slash_encoded", "store.example", "path", true, "b/x", "k",
                   "store.example", "/b%2Fx/k"}),
    [](const auto& i) { return std::string(i.param.name); });

// An empty query must leave no trailing question mark. A query is appended as it stands: the
// caller has already encoded it, and encoding "a%2Fb" again would give "a%252Fb".
TEST(S3ObjectUrl, QueryOnlyWhenGiven) {
  EXPECT_EQ(s3_object_url(true, "h.example", "/b/k", ""), "https://h.example/b/k");
  EXPECT_EQ(s3_object_url(false, "h:9000", "/b/k", "partNumber=1&uploadId=a%2Fb"),
            "http://h:9000/b/k?partNumber=1&uploadId=a%2Fb");
}

// The lookup is a literal search for both tags, not XML parsing: entities stay undecoded, and a
// tag with an attribute or a namespace prefix does not match. An empty element gives an empty
// string, which callers can tell apart from nullopt for no match.
TEST(XmlBetween, PlainTextMatching) {
  EXPECT_EQ(xml_between("<a><B>x</B></a>", "<B>", "</B>"), "x");
  EXPECT_EQ(xml_between("<B> &amp; </B>", "<B>", "</B>"), " &amp; ");
  EXPECT_EQ(xml_between("<B></B>", "<B>", "</B>"), "");
  EXPECT_EQ(xml_between("</B><B>x", "<B>", "</B>"), std::nullopt);  // close must follow open
  EXPECT_EQ(xml_between("<B a=\"1\">x</B>", "<B>", "</B>"), std::nullopt);
  EXPECT_EQ(xml_between("<s3:B>x</s3:B>", "<B>", "</B>"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Error texts

HttpResponse answer(long status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Message wins when both elements are present, Code is used when it stands alone, and a body with
// neither is quoted itself, cut short.
TEST(S3ErrorMessage, DetailFromMessageThenCodeThenBody) {
  EngineError e = s3_error_message(
      "GetObject", "b", "k/x.csv",
      answer(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"));
  EXPECT_EQ(e.kind(), ErrorKind::Query);
  EXPECT_EQ(e.message(), "s3 GetObject b/k/x.csv: HTTP 403: Access Denied");

  e = s3_error_message("PutObject", "b", "k", answer(409, "<Error><Code>Busy</Code></Error>"));
  EXPECT_EQ(e.message(), "s3 PutObject b/k: HTTP 409: Busy");

  // 200 characters, not bytes: every "é" is two bytes and must not be split.
  std::string html = "<html>";
  // Makes the body far longer than the limit, 2006 characters, so that the cut falls inside the
  // run of two-byte characters.
  for (int i = 0; i < 2000; ++i) html += "\xC3\xA9";
  e = s3_error_message("GetObject", "b", "k", answer(500, html));
  std::string expected = "<html>";
  // "<html>" uses 6 of the 200 characters, which leaves 194. The expected excerpt is therefore 6 +
  // 2 * 194 = 394 bytes long.
  for (int i = 0; i < 194; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(e.message(), "s3 GetObject b/k: HTTP 500: " + expected);

  // A transport error has no status, so its own text follows the bucket and key directly.
  e = s3_error_message("AbortMultipartUpload", "b", "k",
                       HttpTransportError{HttpTransportError::Kind::Connect, "connection refused"});
  EXPECT_EQ(e.message(), "s3 AbortMultipartUpload b/k: connection refused");
}

// Redirect answers become errors that say what to change on the connection. The hint comes from
// the region header first, then the Region element, then the Endpoint element, and is left out if
// none is there.
TEST(S3RegionRedirect, NamesRegionOrEndpoint) {
  const std::string tail =
      ". A redirect is not followed here on purpose - the signature is bound to the host it was "
      "made for, so following one would turn a clear message into a 403.";
  // An answer that is not a redirect is handed back as the value, so the call can sit between
  // sending and reading the response.
  auto ok = s3_region_redirect(answer(204, ""), "DeleteObject", "b", "k");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 204);

  // Header and body name different regions here; the header's 'eu-west-1' must win over the body's
  // 'x'. The store's own message follows after a colon.
  auto r = s3_region_redirect(
      answer(301, "<Error><Message>Use the other endpoint</Message><Region>x</Region></Error>",
             {{"x-amz-bucket-region", "eu-west-1"}}),
      "GetObject", "b", "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "s3 GetObject b/k: HTTP 301 - the bucket is in region 'eu-west-1'; set that region on "
            "the connection: Use the other endpoint" + tail);

  // Without the header the region is read from the body, and without a Message the sentence ends
  // with no colon.
  r = s3_region_redirect(answer(307, "<Error><Region>ap-south-1</Region></Error>"), "PutObject",
                         "b", "k");
  EXPECT_EQ(r.error().message(),
            "s3 PutObject b/k: HTTP 307 - the bucket is in region 'ap-south-1'; set that region "
            "on the connection" + tail);

  r = s3_region_redirect(answer(301, "<Endpoint>b.s3.example</Endpoint>"), "GetObject", "b", "k");
  EXPECT_EQ(r.error().message(),
            "s3 GetObject b/k: HTTP 301 - the bucket answers on 'b.s3.example'; set that endpoint" +
                tail);

  // With no hint at all, only the status and the fixed explanation remain.
  r = s3_region_redirect(answer(304, ""), "GetObject", "b", "k");
  EXPECT_EQ(r.error().message(), "s3 GetObject b/k: HTTP 304" + tail);
}

// ---------------------------------------------------------------------------------------------
// HashingReader

class ChunkReader : public ByteReader {
 public:
  // The chunk size caps each read, so a caller gets short reads even with a larger buffer. It must
  // be above zero, because a read of 0 bytes means the end of the data.
  ChunkReader(std::string data, std::size_t chunk, bool fail_once_at_start = false)
      : data_(std::move(data)), chunk_(chunk), fail_(fail_once_at_start) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // Fails before the position moves, so the read after the failure still starts at the first
    // byte.
    if (fail_) {
      fail_ = false;
      return query_error("disk on fire");
    }
    // The smallest of room, chunk and remaining bytes. At the end the remainder is 0, so nothing
    // is copied and 0 is returned, on that call and on later ones.
    std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool fail_;
};

TEST(HashingReaderTest, HashesAndCountsWhatPassesThrough) {
  // An inner reader with no data must give the digest of the empty input, the same constant the
  // client has for an empty payload.
  ChunkReader empty_inner("", 10);
  HashingReader empty(empty_inner);
  char buf[8];
  ASSERT_EQ(empty.read(buf).value(), 0u);
  EXPECT_EQ(empty.total(), 0u);
  EXPECT_EQ(empty.hex_digest(), kEmptyPayloadSha256);

  const std::string text = "The quick brown fox jumps over the lazy dog";
  // The text has 43 bytes and the buffer 8, so the chunk of 5 sets the pace: eight reads of 5, one
  // of 3, then 0. The digest is thus built from pieces, not from one block.
  ChunkReader inner(text, 5, /*fail_once_at_start=*/true);
  HashingReader reader(inner);
  auto failed = reader.read(buf);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "disk on fire");
  // A failed read must add nothing to the count. That it adds nothing to the hash either is shown
  // below, where the digest equals that of the whole text.
  EXPECT_EQ(reader.total(), 0u);
  std::string seen;
  while (true) {
    auto n = reader.read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    seen.append(buf, *n);
  }
  EXPECT_EQ(seen, text);
  EXPECT_EQ(reader.total(), text.size());
  EXPECT_EQ(reader.hex_digest(), sha256_hex(text));
  EXPECT_EQ(reader.hex_digest(), sha256_hex(text));  // taking the digest does not disturb it
}

// ---------------------------------------------------------------------------------------------
// Against a real S3-compatible store (moto's server on loopback)

class S3AgainstMoto : public testing::Test {
 protected:
  // Runs once for the suite. A problem here is not reported as a failure; it is left in
  // skip_reason_, and SetUp then skips each test with that text.
  static void SetUpTestSuite() {
    if (!ts::python_has("moto.server")) {
      skip_reason_ = "python3 cannot import moto.server, so there is no local S3 store to test against";
      return;
    }
    dir_ = new ts::fs::path(ts::make_temp_dir("s3moto"));
    moto_ = new ts::ChildProcess();
    port_ = ts::free_port();
    // The port is waited for only if the process started; either failure leads to the same reason,
    // with the server's log appended. The pointers stay set, so the tear-down still cleans up.
    if (!moto_->start({"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p",
                       std::to_string(port_)},
                      *dir_ / "moto.log") ||
        !moto_->wait_for_port(port_)) {
      skip_reason_ = "the moto server did not start: " + ts::read_file(*dir_ / "moto.log");
    }
  }
  // Also runs when the set-up stopped early. Deleting a null moto_ does nothing, but dir_ is
  // dereferenced and so needs its check. The server object goes first because its log lies in the
  // directory being removed.
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
    if (dir_) {
      // The error_code overload keeps a failed removal from throwing out of the tear-down.
      std::error_code ec;
      ts::fs::remove_all(*dir_, ec);
      delete dir_;
      dir_ = nullptr;
    }
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so nothing is
    // sent to a server that is not there.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    env_.clear_http_env();
    // moto does not verify signatures unless its authentication is switched on, so this pair need
    // not belong to a user in the store.
    config_.access_key = "testing";
    config_.secret_key = "testing";
    config_.region = "us-east-1";
    // Host and port without a scheme; use_tls decides between http and https. With url_style left
    // unset the bucket goes into the path, as a bucket label in front of an IP address would not
    // resolve.
    config_.endpoint = "127.0.0.1:" + std::to_string(port_);
    config_.use_tls = false;
  }

  // Sends a bare request with a bucket and no key. The store is shared by the suite's tests, so
  // pass a name that no other test creates, and never "no-such-bucket", which one test needs to be
  // absent. ASSERT_TRUE leaves only this helper when it fails; the calling test carries on.
  void create_bucket(const std::string& bucket) {
    S3Request request;
    request.method = "PUT";
    request.bucket = bucket;
    request.operation = "CreateBucket";
    ASSERT_TRUE(s3_send(config_, request).has_value());
  }

  // Static because the server outlives the single tests: GoogleTest builds a new fixture object
  // for each one. The environment guard and the config below are per test, so changes to them do
  // not carry over.
  static inline std::string skip_reason_;
  static inline ts::ChildProcess* moto_ = nullptr;
  static inline ts::fs::path* dir_ = nullptr;
  static inline int port_ = 0;
  ts::EnvGuard env_;
  S3ClientConfig config_;
};

// Takes three objects through their whole life. The first key has blanks, a non-ASCII letter and
// an ampersand, so it must survive percent-encoding in the path and XML escaping in the listing.
TEST_F(S3AgainstMoto, PutGetHeadListDelete) {
  create_bucket("objects");
  const std::string key = "dir one/caf\xC3\xA9 & more.csv";
  // The body is 8 bytes, two lines of 4, which is the size the head and the listing must report.
  auto etag = s3_put_object(config_, "objects", key, "a,b\n1,2\n", "text/csv");
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  // Two levels: the outer result tells whether the upload worked, the inner optional whether the
  // store sent an ETag.
  ASSERT_TRUE(etag->has_value());
  EXPECT_EQ(etag->value().size(), 32u) << **etag;  // the MD5 of the body, quotes removed
  ASSERT_TRUE(s3_put_object(config_, "objects", "dir two/x.csv", "x").has_value());
  // An empty body is a valid object and must still appear in the full listing below.
  ASSERT_TRUE(s3_put_object(config_, "objects", "top.csv", "").has_value());

  auto body = s3_get_object(config_, "objects", key);
  ASSERT_TRUE(body.has_value()) << body.error().display();
  EXPECT_EQ(*body, "a,b\n1,2\n");

  std::string streamed;
  // The body may arrive in any number of pieces, so the callback appends them and only the joined
  // text is compared.
  ASSERT_TRUE(s3_get_object_to(config_, "objects", key, [&](std::string_view piece) {
                streamed.append(piece);
                return true;
              }).has_value());
  EXPECT_EQ(streamed, *body);

  auto head = s3_head_object(config_, "objects", key);
  ASSERT_TRUE(head.has_value()) << head.error().display();
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->size, 8u);
  EXPECT_EQ((*head)->etag, **etag);
  // For a head request a missing object is an ordinary answer, a success holding an empty
  // optional. A get of a missing key is an error, as the end of this test shows.
  auto missing_head = s3_head_object(config_, "objects", "nope");
  ASSERT_TRUE(missing_head.has_value());
  EXPECT_FALSE(missing_head->has_value());

  // The prefix ends in a blank, so the blank has to be encoded in the query. It matches two of the
  // three keys, which come back in key order: "dir one" before "dir two".
  auto listed = s3_list_objects(config_, "objects", "dir ");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, key);
  EXPECT_EQ((*listed)[0].size, 8u);
  EXPECT_EQ((*listed)[1].key, "dir two/x.csv");
  // An empty prefix filters nothing, so "top.csv" is listed as well.
  auto all = s3_list_objects(config_, "objects", "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);

  ASSERT_TRUE(s3_delete_object(config_, "objects", "top.csv").has_value());
  auto gone = s3_get_object(config_, "objects", "top.csv");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::Query);
  EXPECT_EQ(gone.error().message(),
            "s3 GetObject objects/top.csv: HTTP 404: The specified key does not exist.");
}

TEST_F(S3AgainstMoto, ErrorsNameOperationBucketAndKey) {
  auto no_bucket = s3_get_object(config_, "no-such-bucket", "k.csv");
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_EQ(no_bucket.error().message(),
            "s3 GetObject no-such-bucket/k.csv: HTTP 404: The specified bucket does not exist");

  auto create = s3_create_multipart_upload(config_, "no-such-bucket", "k.csv", "text/csv");
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(create.error().message().starts_with(
      "s3 CreateMultipartUpload no-such-bucket/k.csv: HTTP 404: "))
      << create.error().message();

  // Nothing listens on a port that was just freed: a transport failure, not an HTTP status.
  S3ClientConfig closed = config_;
  closed.endpoint = "127.0.0.1:" + std::to_string(ts::free_port());
  auto refused = s3_get_object(closed, "b", "k");
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is compared, since the rest is the wording of the transport layer.
  EXPECT_TRUE(refused.error().message().starts_with("s3 GetObject b/k: "))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("HTTP "), std::string::npos);
}

// Parts cut at the store's 5 MB minimum: a full first part, and a last part of one byte whose
// bytes must land right after the first part's.
TEST_F(S3AgainstMoto, MultipartUploadAcrossAPartBoundary) {
  create_bucket("multi");
  constexpr std::size_t kPart = 5 * 1024 * 1024;
  std::string data(kPart + 1, '\0');
  // The letters repeat every 26 bytes and the part size is no multiple of 26 (5242880 leaves 6),
  // so bytes that are shifted or joined wrongly show up in the comparison. The first part ends in
  // 'f', and the '#' set below is the whole second part.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  data.back() = '#';

  auto upload_id = s3_create_multipart_upload(config_, "multi", "big/file.bin",
                                              "application/octet-stream");
  ASSERT_TRUE(upload_id.has_value()) << upload_id.error().display();
  ASSERT_FALSE(upload_id->empty());
  std::vector<CompletedPart> parts;
  for (std::int32_t n = 1; n <= 2; ++n) {
    // Part numbers start at 1, so n = 1 takes offset 0 and n = 2 takes offset 5242880. There
    // substr shortens the requested length to the single byte left.
    std::string_view bytes = std::string_view(data).substr((n - 1) * kPart, kPart);
    auto etag = s3_upload_part(config_, "multi", "big/file.bin", *upload_id, n, bytes);
    ASSERT_TRUE(etag.has_value()) << etag.error().display();
    // The client returns ETags without quotes; the completion request puts them back.
    EXPECT_EQ(etag->find('"'), std::string::npos);
    parts.push_back({n, *etag});
  }
  // S3 wants the parts listed in ascending part number, which the loop above gives.
  auto done = s3_complete_multipart_upload(config_, "multi", "big/file.bin", *upload_id, parts);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  ASSERT_TRUE(done->has_value());
  EXPECT_TRUE((*done)->ends_with("-2")) << **done;  // a multipart ETag counts its parts
  EXPECT_EQ((*done)->find('"'), std::string::npos) << **done;

  auto back = s3_get_object(config_, "multi", "big/file.bin");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), data.size());
  // Compared as a bool so that a mismatch does not print two strings of 5 MB.
  EXPECT_TRUE(*back == data);
}

TEST_F(S3AgainstMoto, AbortReleasesAnUploadAndBadPartsAreRefused) {
  create_bucket("aborted");
  auto upload_id = s3_create_multipart_upload(config_, "aborted", "k", "text/plain");
  ASSERT_TRUE(upload_id.has_value());
  // Four bytes are enough: the minimum size does not apply to the last part, and this one is the
  // last. The refusal below therefore comes from the ETag and not from the size.
  auto etag = s3_upload_part(config_, "aborted", "k", *upload_id, 1, "tiny");
  ASSERT_TRUE(etag.has_value());

  // Completing with an ETag the store never issued is refused with the store's message.
  auto wrong = s3_complete_multipart_upload(config_, "aborted", "k", *upload_id,
                                            {{1, "0123456789abcdef0123456789abcdef"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("s3 CompleteMultipartUpload aborted/k: HTTP 400: "))
      << wrong.error().message();

  // The refused completion leaves the upload open, so this abort succeeds. The second one finds no
  // upload and must report the store's 404 instead of passing as done.
  ASSERT_TRUE(s3_abort_multipart_upload(config_, "aborted", "k", *upload_id).has_value());
  auto again = s3_abort_multipart_upload(config_, "aborted", "k", *upload_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "s3 AbortMultipartUpload aborted/k: HTTP 404: The specified upload does not exist. "
            "The upload ID may be invalid, or the upload may have been aborted or completed.");
}

// Answers moto never gives, from the scripted loopback server instead.
class S3AgainstScriptedStore : public testing::Test {
 protected:
  // Starts a new peer for each test, so its request log holds only what that test sent. If the
  // start fails, the fatal assertion keeps the test body from running.
  void SetUp() override {
    env_.clear_http_env();
    dir_ = ts::make_temp_dir("s3fake");
    ASSERT_TRUE(peer_.start(dir_, "store", ts::kScriptedServer));
    config_.access_key = "k";
    config_.secret_key = "s";
    config_.region = "us-east-1";
    config_.endpoint = "127.0.0.1:" + std::to_string(peer_.port);
    config_.use_tls = false;
  }
  void TearDown() override {
    // The process is stopped before the directory it was started in is removed.
    peer_.process.stop();
    std::error_code ec;
    ts::fs::remove_all(dir_, ec);
  }
  ts::EnvGuard env_;
  ts::fs::path dir_;
  ts::PythonPeer peer_;
  S3ClientConfig config_;
};

// Covers an upload without an ETag, a completion that carries an error, and a redirect. Each
// bucket name goes with one canned answer of the peer.
TEST_F(S3AgainstScriptedStore, AnswersThatLookLikeSuccess) {
  // A part without an ETag cannot be named in the completion request, so the client must fail
  // here, while the part number is still known.
  auto part = s3_upload_part(config_, "noetag", "k.csv", "id/1", 3, "bytes");
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().kind(), ErrorKind::Query);
  EXPECT_EQ(part.error().message(),
            "s3 noetag/k.csv: part 3 came back with no ETag, so the upload cannot be completed");
  // The upload id went out encoded, slash included, in the signed query.
  EXPECT_NE(peer_.requests().find("/noetag/k.csv?partNumber=3&uploadId=id%2F1"),
            std::string::npos);

  // S3 may answer a completion with HTTP 200 and still put an Error document in the body, so the
  // status alone does not prove success. The expected text names no status for that reason.
  auto done = s3_complete_multipart_upload(config_, "completeerror", "k.csv", "u",
                                           {{1, "\"abc\""}, {2, "def"}});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "s3 completeerror/k.csv: completing the upload failed: We encountered an internal "
            "error. Please try again.");

  auto moved = s3_get_object(config_, "moved", "k.csv");
  ASSERT_FALSE(moved.has_value());
  // The two full stops after "endpoint" are right: the store's message ends in one, and the fixed
  // explanation begins with another.
  EXPECT_EQ(moved.error().message(),
            "s3 GetObject moved/k.csv: HTTP 301 - the bucket is in region 'eu-west-1'; set that "
            "region on the connection: The bucket you are attempting to access must be addressed "
            "using the specified endpoint.. A redirect is not followed here on purpose - the "
            "signature is bound to the host it was made for, so following one would turn a clear "
            "message into a 403.");
}

// The peer's log gives a body's length and the signed hash header, not its text, so the expected
// body is rebuilt here and checked through those two. The result is dropped because this bucket
// answers with an error.
TEST_F(S3AgainstScriptedStore, CompletionBodyIsExact) {
  // The echo route is not an S3 route, so capture the body the client sends through the log.
  (void)s3_complete_multipart_upload(config_, "completeerror", "k", "u",
                                     {{1, "\"abc\""}, {2, "def"}});
  const std::string log = peer_.requests();
  // One ETag is passed with quotes and one without, yet both must go out with exactly one pair,
  // escaped as &quot;.
  const std::string body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;"
                           "abc&quot;</ETag></Part><Part><PartNumber>2</PartNumber><ETag>&quot;"
                           "def&quot;</ETag></Part></CompleteMultipartUpload>";
  // The length narrows down a mismatch; the hash below then fixes every byte.
  EXPECT_NE(log.find("\"body_len\": " + std::to_string(body.size())), std::string::npos) << log;
  EXPECT_NE(log.find("[\"x-amz-content-sha256\", \"" + sha256_hex(body) + "\"]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[\"content-type\", \"application/xml\"]"), std::string::npos) << log;
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// moto with authentication on checks every signature the way the public service does, so the
// canonical request (query, signed headers, payload hash) is verified end to end.
constexpr const char* kMakeUserScript = R"PY(
import json, sys, boto3
endpoint, out = sys.argv[1], sys.argv[2]
iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                   aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
iam.create_user(UserName="tester")
iam.put_user_policy(UserName="tester", PolicyName="all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
key = iam.create_access_key(UserName="tester")["AccessKey"]
open(out, "w").write(key["AccessKeyId"] + "\n" + key["SecretAccessKey"])
)PY";

// Makes a user in the store, signs with that user's key through the main operations, then repeats
// one read with a wrong secret. That last refusal proves the store does check signatures, without
// which the earlier successes would say little.
TEST(S3SignedAgainstMoto, StoreAcceptsOurSignaturesAndRefusesAWrongKey) {
  namespace ts = testing_support;
  // The server needs the first module, the script that makes the user needs the second.
  if (!ts::python_has("moto.server") || !ts::python_has("boto3")) {
    GTEST_SKIP() << "python3 cannot import moto.server and boto3, so there is no local S3 store "
                    "that checks signatures";
  }
  ts::EnvGuard env;
  env.clear_http_env();
  ts::fs::path dir = ts::make_temp_dir("s3auth");
  // The first three requests (the user set-up) go unchecked; everything after is verified.
  env.set("INITIAL_NO_AUTH_ACTION_COUNT", "3");
  // Started only after the variable is set, because a child process gets its environment at
  // launch.
  ts::ChildProcess moto;
  int port = ts::free_port();
  ASSERT_TRUE(moto.start({"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p",
                          std::to_string(port)},
                         dir / "moto.log"));
  ASSERT_TRUE(moto.wait_for_port(port));
  // The script makes exactly three calls, create_user, put_user_policy and create_access_key,
  // which uses up the unchecked ones. A further call added before them would push the last one
  // into checking, where the bootstrap key is unknown.
  ts::write_file(dir / "make_user.py", kMakeUserScript);
  ASSERT_EQ(ts::run_program({"python3", (dir / "make_user.py").string(),
                             "http://127.0.0.1:" + std::to_string(port),
                             (dir / "key.txt").string()}),
            0);
  std::string key_text = ts::read_file(dir / "key.txt");
  // The file holds the key id, a newline and the secret, with no newline at the end. All that
  // follows the first newline is taken as the secret, so a trailing one would become part of it
  // and spoil every signature.
  auto newline = key_text.find('\n');
  ASSERT_NE(newline, std::string::npos);

  S3ClientConfig config;
  config.access_key = key_text.substr(0, newline);
  config.secret_key = key_text.substr(newline + 1);
  config.region = "us-east-1";
  // A user's long-lived key pair has no session token; that belongs to temporary credentials.
  config.session_token = std::nullopt;
  config.endpoint = "127.0.0.1:" + std::to_string(port);
  config.use_tls = false;

  S3Request create;
  create.method = "PUT";
  create.bucket = "signed";
  create.operation = "CreateBucket";
  auto created = s3_send(config, create);
  ASSERT_TRUE(created.has_value()) << created.error().display();

  // moto's checker rebuilds the canonical request itself and refuses some names the service
  // accepts, with boto3's own signatures too ("+" in a path, "/" in a query value, several
  // encoded characters in one key), so the names here stay simple.
  const std::string key = "a dir/x.csv";
  auto put = s3_put_object(config, "signed", key, "a,b\n", "text/csv");
  ASSERT_TRUE(put.has_value()) << put.error().display();
  auto got = s3_get_object(config, "signed", key);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "a,b\n");
  // The prefix travels in the query, so its blank has to be encoded the same way in the URL and in
  // the signed canonical query.
  auto listed = s3_list_objects(config, "signed", "a dir");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, key);

  // Walks through the multipart calls too, as they sign query parameters and an XML body that a
  // plain put does not have.
  auto upload_id = s3_create_multipart_upload(config, "signed", "m/x.bin", "application/x-test");
  ASSERT_TRUE(upload_id.has_value()) << upload_id.error().display();
  auto etag = s3_upload_part(config, "signed", "m/x.bin", *upload_id, 1, "only part");
  ASSERT_TRUE(etag.has_value()) << etag.error().display();
  auto done = s3_complete_multipart_upload(config, "signed", "m/x.bin", *upload_id,
                                           {{1, *etag}});
  ASSERT_TRUE(done.has_value()) << done.error().display();

  // The access key stays valid, so the store finds the user and refuses because of the signature,
  // not because of an unknown key.
  S3ClientConfig wrong = config;
  wrong.secret_key = "not-the-secret";
  auto refused = s3_get_object(wrong, "signed", key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "s3 GetObject signed/" + key +
                ": HTTP 403: The request signature we calculated does not match the signature you "
                "provided. Check your key and signing method.");

  // Stopped first, since the server's log file lies in the directory removed next.
  moto.stop();
  std::error_code ec;
  ts::fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace sorbel
