// The Azure Blob client's own rules (connection strings, addresses, block ids) and the block
// upload's failure path. Its signing and its requests are checked against Azurite, the real
// server, by tests/e2e_runs/remote_files_run_test.cpp; the failure part-way through a block
// list needs a server that fails on cue, which Azurite is not: a scripted loopback peer stands in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/connectors/remote/object_store/sink.h"
#include "engine/context/azure/blob_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_peer.h"

namespace sorbel {
namespace {

struct ConnectionCase {
  std::string_view name;
  std::string text;
  std::string account, key, sas, endpoint;  // endpoint empty: refused
};

class ConnectionStrings : public testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionStrings, Parse) {
  const ConnectionCase& c = GetParam();
  auto parsed = parse_azure_connection_string(c.text);
  if (c.endpoint.empty()) {
    ASSERT_FALSE(parsed);
    // The text may hold a key: no message quotes it.
    EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->account, c.account);
  EXPECT_EQ(parsed->key, c.key);
  EXPECT_EQ(parsed->sas, c.sas);
  EXPECT_EQ(parsed->endpoint, c.endpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionStrings,
    testing::Values(
        ConnectionCase{"public_cloud", "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=a2V5==;EndpointSuffix=core.windows.net",
                       "acct", "a2V5==", "", "https://acct.blob.core.windows.net"},
        ConnectionCase{"sovereign_suffix_any_case", "accountname=acct ; ACCOUNTKEY=k=;endpointsuffix=core.chinacloudapi.cn;",
                       "acct", "k=", "", "https://acct.blob.core.chinacloudapi.cn"},
        ConnectionCase{"emulator_endpoint", "AccountName=dev;AccountKey=k;BlobEndpoint=http://127.0.0.1:10000/dev/",
                       "dev", "k", "", "http://127.0.0.1:10000/dev"},
        ConnectionCase{"signature_only", "BlobEndpoint=https://x.example/;SharedAccessSignature=?sv=1&sig=a%3D",
                       "", "", "sv=1&sig=a%3D", "https://x.example"},
        ConnectionCase{"no_account", "AccountKey=secret", "", "", "", ""},
        ConnectionCase{"not_key_value", "AccountName=a;secret", "", "", "", ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AzureBlobAddress, EncodesEachNameSegmentAndKeepsTheEndpointsPath) {
  AzureBlobConfig config{"dev", "", "sv=1&sig=x", "http://127.0.0.1:10000/dev"};
  AzureBlobRequest request;
  request.container = "box";
  request.blob = "in/a b/é?.csv";
  request.query = {{"comp", "block"}, {"blockid", "MDA=+"}};
  EXPECT_EQ(azure_blob_url(config, request),
            "http://127.0.0.1:10000/dev/box/in/a%20b/%C3%A9%3F.csv?comp=block&blockid=MDA%3D%2B&sv=1&sig=x");
  // Every id of a blob has one length, as the service requires.
  EXPECT_EQ(azure_block_id(1).size(), azure_block_id(50'000).size());
  EXPECT_NE(azure_block_id(1), azure_block_id(2));
}

TEST(AzureBlobUpload, AFailedBlockLeavesTheBlobUncommitted) {
  testing_peers::ScriptedHttpPeer peer([](const testing_peers::ScriptedRequest& r) {
    testing_peers::ScriptedReply reply;
    const bool second_block = r.query.find("comp=block&") != std::string::npos &&
                              r.query.find(azure_block_id(2).substr(0, 14)) != std::string::npos;
    reply.status = second_block ? 500 : 201;
    if (second_block) reply.body = "<Error><Code>InternalError</Code><Message>disk full\nRequestId:1</Message></Error>";
    return reply;
  });
  e2e::TempDir dir;
  const std::filesystem::path file = dir.path() / "big.bin";
  std::ofstream(file, std::ios::binary) << std::string((1u << 20) * 2 + 5, 'x');
  AzureBlobConfig config{"dev", "a2V5", "", peer.base_url() + "/dev"};
  auto stored = upload_blob_whole(config, "box", "big.bin", file, 1u << 20, "application/octet-stream", nullptr);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "azure PutBlock box/big.bin: HTTP 500: disk full");
  for (const auto& r : peer.requests()) EXPECT_EQ(r.query.find("comp=blocklist"), std::string::npos) << r.target;
  EXPECT_EQ(peer.request_count(), 2u);
  // Signed with the account key.
  EXPECT_TRUE(peer.requests()[0].header("Authorization").value_or("").starts_with("SharedKey dev:"));
}

TEST(AzureBlobAnswers, AListingLargerThanTheCapFailsInsteadOfFillingMemory) {
  // Names padded past 32 MiB in one page: a peer that is no Blob service, or a broken one.
  const std::string name(1000, 'n');
  std::string page = "<?xml version=\"1.0\"?><EnumerationResults><Blobs>";
  for (int i = 0; i < 34 * 1024; ++i) page += "<Blob><Name>" + name + "</Name></Blob>";
  page += "</Blobs><NextMarker/></EnumerationResults>";
  testing_peers::ScriptedHttpPeer peer([&](const testing_peers::ScriptedRequest&) {
    testing_peers::ScriptedReply reply;
    reply.status = 200;
    reply.body = page;
    return reply;
  });
  AzureBlobConfig config{"dev", "", "sv=1&sig=secret", peer.base_url() + "/dev"};
  auto listed = azure_list_blobs(config, "box", "in/", 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "azure ListBlobs box/in/: the answer is larger than 33554432 bytes");
}

}  // namespace
}  // namespace sorbel
