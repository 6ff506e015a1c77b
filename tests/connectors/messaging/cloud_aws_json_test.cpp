// The AWS JSON-protocol request pieces: the signature against botocore's, the conversion of
// DynamoDB attribute values, the page-cap error and the endpoint setting.

#include "engine/context/aws/json_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "engine/base/process/child_process.h"
#include "engine/base/max_pages_error.h"
#include "engine/context/aws/dynamodb_attr.h"
#include "engine/context/service_endpoint.h"

namespace sorbel {
namespace {

using namespace std::chrono;

// 2024-03-05T06:07:08Z.
const system_clock::time_point kAwsJsonSigningTime = sys_days{year{2024} / 3 / 5} + hours{6} + minutes{7} + seconds{8};

AwsJsonCredentials aws_json_example_credentials(std::optional<std::string> token) {
  return AwsJsonCredentials{"eu-central-1", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                            std::move(token)};
}

// Debian's botocore signs the same request at the same instant: the reference the signer must
// equal byte for byte.
std::string botocore_authorization(const std::string& service, const std::string& host, const std::string& target,
                                   const std::string& body, const std::string& token) {
  static constexpr const char* kScript = R"PY(
import contextlib, datetime, sys
from unittest import mock
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
service, host, target, body, token = sys.argv[1:6]
creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token or None)
request = AWSRequest(method="POST", url="https://" + host + "/", data=body.encode(),
                     headers={"Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": target})
fixed = datetime.datetime(2024, 3, 5, 6, 7, 8)
class Fixed(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed
# Older botocore reads datetime.datetime.utcnow(), newer get_current_datetime().
with contextlib.ExitStack() as stack:
    stack.enter_context(mock.patch.object(datetime, "datetime", Fixed))
    if hasattr(botocore.auth, "get_current_datetime"):
        stack.enter_context(mock.patch.object(botocore.auth, "get_current_datetime", return_value=fixed))
    botocore.auth.SigV4Auth(creds, service, "eu-central-1").add_auth(request)
sys.stdout.write(request.headers["Authorization"])
)PY";
  ChildSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c", kScript, service, host, target, body, token};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  ChildWatch watch;
  watch.deadline = steady_clock::now() + seconds(60);
  auto result = run_child(spec, watch);
  if (!result || !result->succeeded()) return "<botocore failed: " + (result ? result->err : std::string("spawn")) + ">";
  return result->out;
}

TEST(AwsJsonSigning, KinesisRequestEqualsBotocore) {
  const std::string host = "kinesis.eu-central-1.amazonaws.com";
  const std::string body = R"({"ShardIterator":"AAAA/bb+cc==","Limit":10000})";
  for (const std::string& token : {std::string(), std::string("FwoGZXIvYXdzEXAMPLE//token+=")}) {
    const AwsJsonCredentials credentials =
        aws_json_example_credentials(token.empty() ? std::nullopt : std::optional<std::string>(token));
    const std::string ours =
        dynamodb_signed_request(kAwsJsonSigningTime, host, "kinesis", "Kinesis_20131202.GetRecords", body, credentials);
    EXPECT_EQ(ours, botocore_authorization("kinesis", host, "Kinesis_20131202.GetRecords", body, token)) << token;
    EXPECT_EQ(ours.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240305/eu-central-1/kinesis/aws4_request, ", 0),
              0u);
  }
}

// The DynamoDB Scan as src.dynamodb sends it: the same signer with the service word "dynamodb",
// and a body that carries a start key.
TEST(AwsJsonSigning, DynamoDbScanEqualsBotocore) {
  const std::string host = "dynamodb.eu-central-1.amazonaws.com";
  const std::string body =
      R"({"TableName":"orders","Limit":1000,"ExclusiveStartKey":{"id":{"S":"k/1+2=="},"n":{"N":"7"}}})";
  for (const std::string& token : {std::string(), std::string("IQoJb3JpZ2luX2VjEXAMPLE/dynamo+token=")}) {
    const AwsJsonCredentials credentials =
        aws_json_example_credentials(token.empty() ? std::nullopt : std::optional<std::string>(token));
    const std::string ours =
        dynamodb_signed_request(kAwsJsonSigningTime, host, "dynamodb", "DynamoDB_20120810.Scan", body, credentials);
    EXPECT_EQ(ours, botocore_authorization("dynamodb", host, "DynamoDB_20120810.Scan", body, token)) << token;
    EXPECT_EQ(ours.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240305/eu-central-1/dynamodb/aws4_request, ", 0),
              0u);
  }
}

TEST(AwsJsonSigning, HeaderSetSignedTrimmedAndSentAsGiven) {
  const std::string body = R"({"TableName":"t"})";
  const auto plain = aws_json_headers(kAwsJsonSigningTime, "h.example", "dynamodb", "DynamoDB_20120810.Scan", body,
                                      aws_json_example_credentials(std::nullopt));
  std::vector<std::string> names;
  for (const auto& [name, value] : plain) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Amz-Date", "X-Amz-Target", "Authorization"}));
  EXPECT_EQ(plain[1].second, "20240305T060708Z");
  EXPECT_NE(plain[3].second.find("/dynamodb/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-target, "),
            std::string::npos);

  // An empty token is no token.
  EXPECT_EQ(aws_json_headers(kAwsJsonSigningTime, "h.example", "dynamodb", "DynamoDB_20120810.Scan", body,
                             aws_json_example_credentials(std::string())),
            plain);

  // A host with blanks around it is signed trimmed.
  EXPECT_EQ(dynamodb_signed_request(kAwsJsonSigningTime, "  h.example ", "dynamodb", "DynamoDB_20120810.Scan", body,
                                    aws_json_example_credentials(std::nullopt)),
            plain[3].second);
  // The body is part of the signature: one changed byte changes it.
  EXPECT_NE(dynamodb_signed_request(kAwsJsonSigningTime, "h.example", "dynamodb", "DynamoDB_20120810.Scan",
                                    R"({"TableName":"u"})", aws_json_example_credentials(std::nullopt)),
            plain[3].second);
}

TEST(DynamodbAttrToJson, ConvertsTypedValues) {
  struct Case {
    std::string_view name, input, expected;
  };
  const Case cases[] = {
      {"string", R"({"S":"x"})", R"("x")"},
      {"integer", R"({"N":"42"})", "42"},
      {"negative", R"({"N":"-7"})", "-7"},
      {"plus sign", R"({"N":"+8"})", "8"},
      {"decimal", R"({"N":"3.5"})", "3.5"},
      {"beyond int64", R"({"N":"99999999999999999999"})", "1e20"},
      {"nan", R"({"N":"NaN"})", "null"},
      {"infinity", R"({"N":"-Infinity"})", "null"},
      {"overflow", R"({"N":"1e999"})", "null"},
      {"not a number", R"({"N":"abc"})", R"("abc")"},
      {"number not text", R"({"N":5})", "5"},
      {"null tag", R"({"NULL":false})", "null"},
      {"bool", R"({"BOOL":true})", "true"},
      {"nested", R"({"M":{"a":{"S":"x"},"b":{"L":[{"N":"1"},{"BOOL":false}]}}})", R"({"a":"x","b":[1,false]})"},
      {"number set", R"({"NS":["1","2.5","x"]})", R"([1,2.5,"x"])"},
      {"string set", R"({"SS":["a","b"]})", R"(["a","b"])"},
      {"binary kept", R"({"B":"AAE="})", R"({"B":"AAE="})"},
      {"two keys kept", R"({"S":"x","N":"1"})", R"({"S":"x","N":"1"})"},
      {"not an object", "[1]", "[1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dynamodb_attr_to_json(Json::parse(c.input)), Json::parse(c.expected)) << c.name;
  }
  // Key order of a map is kept.
  EXPECT_EQ(dynamodb_attr_to_json(Json::parse(R"({"M":{"z":{"N":"1"},"a":{"N":"2"}}})")).dump(), R"({"z":1,"a":2})");
}

TEST(MaxPagesError, Text) {
  const EngineError e = max_pages_error("dynamodb", 5, 500);
  EXPECT_EQ(e.kind(), ErrorKind::Query);
  EXPECT_EQ(e.message(),
            "dynamodb: reached the maxPages=5 page limit after 500 row(s); more data may remain upstream. Raise the "
            "'maxPages' property to pull the complete result set (maxPages is a runaway safety cap, not a hard "
            "maximum).");
}

TEST(ServiceEndpoint, ReadsTheSetting) {
  struct Case {
    std::string_view url;
    std::string_view host;  // empty: refused
  };
  const Case cases[] = {
      {"https://kinesis.us-east-1.amazonaws.com", "kinesis.us-east-1.amazonaws.com"},
      {"HTTPS://Pubsub.Example:443/", "pubsub.example"},
      {"http://127.0.0.1:8085", "127.0.0.1:8085"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"ftp://host", ""},
      {"host:443", ""},
      {"https://user:secret@host", ""},
      {"https://host/v1", ""},
      {"https://host?x=1", ""},
      {"https://ho st", ""},
      {"https://host:99999", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) {
    auto endpoint = parse_service_endpoint(c.url, "SORBEL_X_ENDPOINT");
    if (c.host.empty()) {
      ASSERT_FALSE(endpoint) << c.url;
      EXPECT_EQ(endpoint.error().kind(), ErrorKind::Config);
      EXPECT_EQ(endpoint.error().message().rfind("SORBEL_X_ENDPOINT: ", 0), 0u);
      EXPECT_EQ(endpoint.error().message().find("secret"), std::string::npos);
    } else {
      ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().message();
      EXPECT_EQ(endpoint->host, c.host) << c.url;
      EXPECT_EQ(endpoint->base_url, endpoint->scheme + "://" + std::string(c.host));
    }
  }
}

}  // namespace
}  // namespace sorbel
