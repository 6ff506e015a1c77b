#include "engine/context/s3/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace sorbel {
namespace {

using namespace std::chrono;

// 2013-05-24T00:00:00Z, the instant of the published SigV4 examples for S3.
const system_clock::time_point kExampleTime = sys_days{year{2013} / 5 / 24};

S3ClientConfig example_credentials() {
  S3ClientConfig c;
  c.access_key = "AKIAIOSFODNN7EXAMPLE";
  c.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  c.region = "us-east-1";
  return c;
}

std::string find_header(const HeaderList& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// The published examples: GET of an object with a Range header, a listing with a sorted query,
// and a PUT with a body hash, an extra x-amz header and an encoded "$" in the key.
TEST(Sigv4Sign, ReproducesThePublishedExamples) {
  const S3ClientConfig creds = example_credentials();
  const std::string host = "examplebucket.s3.amazonaws.com";

  HeaderList get = sigv4_sign_at(kExampleTime, creds, "GET", host, "/test.txt", "",
                                 kEmptyPayloadSha256, {{"Range", "bytes=0-9"}});
  ASSERT_EQ(get.size(), 4u);
  EXPECT_EQ(get[0], (std::pair<std::string, std::string>{"range", "bytes=0-9"}));
  EXPECT_EQ(get[1].first, "x-amz-content-sha256");
  EXPECT_EQ(get[1].second, kEmptyPayloadSha256);
  EXPECT_EQ(get[2], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
  EXPECT_EQ(get[3].first, "authorization");
  EXPECT_EQ(get[3].second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  HeaderList list = sigv4_sign_at(kExampleTime, creds, "GET", host, "/", "max-keys=2&prefix=J",
                                  kEmptyPayloadSha256, {});
  EXPECT_EQ(find_header(list, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");

  const std::string body = "Welcome to Amazon S3.";
  ASSERT_EQ(sha256_hex(body), "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  HeaderList put = sigv4_sign_at(kExampleTime, creds, "PUT", host,
                                 "/" + aws_uri_encode("test$file.text", true), "",
                                 sha256_hex(body),
                                 {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                  {"x-amz-storage-class", "REDUCED_REDUNDANCY"}});
  EXPECT_EQ(find_header(put, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
            "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(Sigv4Sign, HeaderSetAndOrder) {
  S3ClientConfig creds = example_credentials();
  const std::string host = "b.s3.us-east-1.amazonaws.com";

  // No body, no token: exactly three signed headers, Host not returned.
  HeaderList plain =
      sigv4_sign_at(kExampleTime, creds, "GET", host, "/k", "", kEmptyPayloadSha256, {});
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].first, "x-amz-content-sha256");
  EXPECT_EQ(plain[1].first, "x-amz-date");
  EXPECT_EQ(plain[2].first, "authorization");
  EXPECT_NE(plain[2].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);

  // A session token is signed after x-amz-date; an extra Content-Type is lower-cased and sorts
  // before host.
  creds.session_token = "token/with+chars";
  HeaderList with_token = sigv4_sign_at(kExampleTime, creds, "POST", host, "/k", "uploads=",
                                        kEmptyPayloadSha256, {{"Content-Type", "text/csv"}});
  ASSERT_EQ(with_token.size(), 5u);
  EXPECT_EQ(with_token[0], (std::pair<std::string, std::string>{"content-type", "text/csv"}));
  EXPECT_EQ(with_token[3],
            (std::pair<std::string, std::string>{"x-amz-security-token", "token/with+chars"}));
  EXPECT_NE(with_token[4].second.find("SignedHeaders=content-type;host;x-amz-content-sha256;"
                                      "x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

// A value with surrounding blanks is signed trimmed (same signature as the trimmed value) but
// sent as given.
TEST(Sigv4Sign, SignsValuesTrimmedAndSendsThemAsGiven) {
  const S3ClientConfig creds = example_credentials();
  HeaderList padded = sigv4_sign_at(kExampleTime, creds, "PUT", "h", "/k", "", kEmptyPayloadSha256,
                                    {{"x-amz-meta-a", "  two  words "}});
  HeaderList trimmed = sigv4_sign_at(kExampleTime, creds, "PUT", "h", "/k", "",
                                     kEmptyPayloadSha256, {{"x-amz-meta-a", "two  words"}});
  EXPECT_EQ(find_header(padded, "x-amz-meta-a"), "  two  words ");
  EXPECT_EQ(find_header(padded, "authorization"), find_header(trimmed, "authorization"));
  // Inner blanks are part of the value: collapsing them would change the signature.
  HeaderList collapsed = sigv4_sign_at(kExampleTime, creds, "PUT", "h", "/k", "",
                                       kEmptyPayloadSha256, {{"x-amz-meta-a", "two words"}});
  EXPECT_NE(find_header(collapsed, "authorization"), find_header(trimmed, "authorization"));
}

struct EncodeCase {
  std::string_view name;
  std::string_view text;
  bool keep_slashes;
  std::string_view expected;
};
class AwsUriEncode : public testing::TestWithParam<EncodeCase> {};
TEST_P(AwsUriEncode, Encodes) {
  EXPECT_EQ(aws_uri_encode(GetParam().text, GetParam().keep_slashes), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, AwsUriEncode,
    testing::Values(EncodeCase{"key_with_blank", "a b/c.txt", true, "a%20b/c.txt"},
                    EncodeCase{"value_with_slash", "a b/c.txt", false, "a%20b%2Fc.txt"},
                    EncodeCase{"unreserved_kept", "AZaz09-._~", false, "AZaz09-._~"},
                    EncodeCase{"two_byte_utf8", "\xC3\xA9", true, "%C3%A9"},
                    EncodeCase{"reserved_bytes", "+=&?%*", true, "%2B%3D%26%3F%25%2A"},
                    EncodeCase{"empty", "", true, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HashRoutines, KnownValues) {
  EXPECT_EQ(hex_encode("abc"), "616263");
  EXPECT_EQ(hex_encode(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(sha256_hex(""), kEmptyPayloadSha256);
  EXPECT_EQ(hex_encode(sha256_digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 case 6: a 131-byte key is hashed first.
  EXPECT_EQ(hex_encode(hmac_sha256(std::string(131, '\xaa'),
                                   "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace sorbel
