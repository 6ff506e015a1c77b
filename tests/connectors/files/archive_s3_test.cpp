// Archives read from and landed on an S3-compatible store. No real S3 peer is packaged here, so
// these runs use the loopback fake that speaks the S3 REST protocol (tests/connectors/remote).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/connectors/files/archive/extract.h"
#include "tests/connectors/remote/s3_fake.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

std::string fixture_bytes(const std::string& script) {
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "make.py", script);
  auto r = e2e::run_program("/usr/bin/python3", {"make.py"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  return e2e::read_text(dir.path() / "out");
}

ArchiveExtractSettings s3_settings(const testing_support::S3Fake& store) {
  ArchiveExtractSettings s;
  s.relation = "unpack";
  s.destination = "s3://lake/raw//";
  s.part_size_bytes = 5u << 20;
  s.access = JsonValue(Json{{"accessKey", "AKIDFAKE"}, {"secretKey", "fake-secret-never-shown"},
                            {"endpoint", "http://" + store.endpoint()}, {"urlStyle", "path"}});
  return s;
}

std::size_t count_requests(const testing_support::S3Fake& store, const std::string& method,
                           const std::string& query_part) {
  std::size_t n = 0;
  for (const auto& r : store.requests())
    if (r.method == method && r.query.find(query_part) != std::string::npos) ++n;
  return n;
}

TEST(ArchiveOnS3, MembersStreamFromAndUploadToTheStoreInWholeParts) {
  testing_support::S3Fake store;
  store.put("lake", "in/a.tgz", fixture_bytes(R"(import tarfile, io
with tarfile.open('out', 'w:gz') as t:
    for name, data in (('docs/big.bin', b'x' * (10 << 20)), ('empty.txt', b'')):
        i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))
)"));
  std::vector<JsonValue> rows;
  std::vector<ArtifactRef> artifacts;
  auto r = extract_archive(s3_settings(store), ArchiveItem{"s3://lake/in/a.tgz", std::nullopt, {}}, rows, artifacts);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get()["uri"], "s3://lake/raw/docs/big.bin");
  EXPECT_EQ(store.object("lake", "raw/docs/big.bin"), std::string(10 << 20, 'x'));
  EXPECT_EQ(store.object("lake", "raw/empty.txt"), "");
  // 10 MiB in 5 MiB parts is two parts, with no empty third; the empty member is one empty part.
  EXPECT_EQ(count_requests(store, "PUT", "partNumber="), 3u);
  EXPECT_EQ(rows[1].get()["sha256"], sha256_hex(""));
  EXPECT_EQ(store.open_uploads(), 0u);
}

TEST(ArchiveOnS3, ACutMemberIsAbortedAndSkipComparesTheObjectsContent) {
  testing_support::S3Fake store;
  store.put("lake", "in/b.zip", fixture_bytes(R"(import zipfile
with zipfile.ZipFile('out', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a.csv', 'a' * 100)
    z.writestr('b.csv', 'b' * 2000)
)"));
  ArchiveExtractSettings s = s3_settings(store);
  s.max_uncompressed_bytes = 1000;
  std::vector<JsonValue> rows;
  std::vector<ArtifactRef> artifacts;
  auto cut = extract_archive(s, ArchiveItem{"s3://lake/in/b.zip", std::nullopt, {}}, rows, artifacts);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message().find("expands past the 0 GB limit"), std::string::npos) << cut.error().message();
  EXPECT_TRUE(store.object("lake", "raw/a.csv").has_value());
  EXPECT_FALSE(store.object("lake", "raw/b.csv").has_value());
  EXPECT_EQ(store.open_uploads(), 0u);

  // "skip": a.csv is there with its bytes, so it is verified, not uploaded again.
  s.max_uncompressed_bytes = 1ull << 30;
  s.include = {"a.csv"};
  const std::size_t uploads_before = count_requests(store, "POST", "uploads");
  rows.clear();
  auto skipped = extract_archive(s, ArchiveItem{"s3://lake/in/b.zip", std::nullopt, {}}, rows, artifacts);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().display();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(count_requests(store, "POST", "uploads"), uploads_before);

  // The same size with other bytes is not this member: the row would vouch for a SHA-256 the
  // object does not have.
  store.put("lake", "raw/a.csv", std::string(100, 'z'));
  rows.clear();
  auto other = extract_archive(s, ArchiveItem{"s3://lake/in/b.zip", std::nullopt, {}}, rows, artifacts);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().message().starts_with(
      "archive: s3://lake/in/b.zip member 0 \"a.csv\": s3://lake/raw/a.csv already exists with the same size as this "
      "member but other content (SHA-256 " + sha256_hex(std::string(100, 'z')) + " there, " +
      sha256_hex(std::string(100, 'a')) + " in the archive)."))
      << other.error().message();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(store.object("lake", "raw/a.csv"), std::string(100, 'z'));

  // Without S3 settings an S3 destination is refused as a configuration error.
  ArchiveExtractSettings bare = s3_settings(store);
  bare.access = JsonValue(Json::object());
  auto local = fs::temp_directory_path() / ("sorbel-s3-archive-" + std::to_string(::getpid()) + ".zip");
  e2e::write_text(local, *store.object("lake", "in/b.zip"));
  auto refused = extract_archive(bare, ArchiveItem{local.string(), std::nullopt, {}}, rows, artifacts);
  fs::remove(local);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_EQ(refused.error().message(), "archive: " + local.string() +
                                          " member 0 \"a.csv\": writing to s3://lake/raw/a.csv needs S3 credentials "
                                          "on the node");
}

}  // namespace
}  // namespace sorbel
