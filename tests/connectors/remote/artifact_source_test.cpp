// Opening and copying artifacts: local files, web documents (loopback server), S3 objects and
// multipart uploads (the loopback S3 fake: no real S3 peer is packaged here) and SFTP files
// (a private sshd).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <filesystem>

#include "engine/base/sha256.h"
#include "engine/connectors/remote/artifact/source.h"
#include "tests/connectors/remote/http_docs_fake.h"
#include "tests/connectors/remote/s3_fake.h"
#include "tests/context/http_test_support.h"
#include "tests/support/remote_peers.h"

namespace sorbel {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

constexpr std::uint64_t kPart = 5ull * 1024 * 1024;

std::string read_all(ByteReader& reader) {
  std::string all;
  char buffer[8192];
  while (true) {
    auto n = reader.read(buffer);
    EXPECT_TRUE(n.has_value()) << n.error().display();
    if (!n || *n == 0) return all;
    all.append(buffer, *n);
  }
}

class Artifacts : public testing::Test {
 protected:
  void SetUp() override {
    env_.clear_http_env();
    dir_ = ts::make_temp_dir("artifacts");
    options_.access.s3 = store_.config();
    options_.part_size = kPart;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  ts::EnvGuard env_;
  fs::path dir_;
  ts::S3Fake store_;
  ts::HttpDocs web_;
  ArtifactCopyOptions options_;
};

TEST_F(Artifacts, OpensLocalAndWebDocumentsWithTheirErrors) {
  ts::write_file(dir_ / "in.txt", "local bytes");
  auto local = open_artifact_source(options_.access, (dir_ / "in.txt").string());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->kind(), ArtifactSource::Kind::LocalFile);
  EXPECT_EQ(read_all(*local), "local bytes");

  auto missing = open_artifact_source(options_.access, (dir_ / "none.txt").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "query: artifact.copy: opening " + (dir_ / "none.txt").string() + ": No such file or directory");
  auto folder = open_artifact_source(options_.access, dir_.string());
  ASSERT_FALSE(folder.has_value());
  // "file://" is not a form of its own: it is tried as a path.
  EXPECT_FALSE(open_artifact_source(options_.access, "file://" + (dir_ / "in.txt").string()).has_value());

  web_.serve("/doc.xml", "<a/>");
  options_.access.headers = {{"X-Token", "t1"}, {"Accept", "application/xml"}};
  auto web = open_artifact_source(options_.access, web_.url("/doc.xml"));
  ASSERT_TRUE(web.has_value()) << web.error().display();
  EXPECT_EQ(web->kind(), ArtifactSource::Kind::HttpBody);
  EXPECT_EQ(read_all(*web), "<a/>");
  EXPECT_EQ(web_.last_header("X-Token"), "t1");
  EXPECT_EQ(web_.last_header("Accept"), "application/xml");

  auto gone = open_artifact_source(options_.access, web_.url("/gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "query: artifact.copy: fetching " + web_.url("/gone") + ": HTTP status 404");

  auto no_keys = open_artifact_source(ArtifactAccess{}, "s3://b/k");
  ASSERT_FALSE(no_keys.has_value());
  EXPECT_EQ(no_keys.error().display(),
            "config: artifact.copy: s3://b/k needs S3 credentials - pick a saved S3 connection on the "
            "node, or set its access key and secret key");
}

TEST_F(Artifacts, APasswordInAWebAddressNeverReachesTheMessage) {
  auto failed = open_artifact_source(options_.access, "http://ann:hunter2@127.0.0.1:1/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().find("hunter2"), std::string::npos) << failed.error().message();
  EXPECT_NE(failed.error().message().find("http://ann:***@127.0.0.1:1/x"), std::string::npos);
}

TEST_F(Artifacts, LocalCopyReplacesTheTargetOnlyAfterTheWholeSourceWasRead) {
  const fs::path target = dir_ / "out" / "deep" / "a.csv";
  web_.serve("/a.csv", "x,y\n1,2\n");
  auto copied = copy_artifact(options_, web_.url("/a.csv"), target.string());
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  EXPECT_EQ(*copied, (ArtifactCopyResult{sha256_hex("x,y\n1,2\n"), 8}));
  EXPECT_EQ(ts::read_file(target), "x,y\n1,2\n");

  // A source that breaks off halfway: the old target stays, no partial file is left.
  auto broken = copy_artifact(options_, web_.url("/broken"), target.string());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("writing " + target.string() + ": query: artifact.copy: fetching "))
      << broken.error().message();
  EXPECT_EQ(ts::read_file(target), "x,y\n1,2\n");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"a.csv"});

  // A file where a folder must be created.
  ts::write_file(dir_ / "plain", "");
  auto blocked = copy_artifact(options_, web_.url("/a.csv"), (dir_ / "plain" / "x" / "a.csv").string());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("creating " + (dir_ / "plain" / "x").string() + ": "));
}

TEST_F(Artifacts, CopyOntoItselfIsRefusedBeforeAnythingIsWritten) {
  ts::write_file(dir_ / "same.csv", "keep me");
  for (const std::string& target : {(dir_ / "same.csv").string(), (dir_ / "." / "same.csv").string()}) {
    auto refused = copy_artifact(options_, (dir_ / "same.csv").string(), target);
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_NE(refused.error().message().find("are the same file"), std::string::npos);
  }
  EXPECT_EQ(ts::read_file(dir_ / "same.csv"), "keep me");
  store_.put("b", "k", "v");
  auto s3_same = copy_artifact(options_, "s3://b/k", "s3a://b/k");
  ASSERT_FALSE(s3_same.has_value());
  EXPECT_EQ(store_.requests().size(), 0u);
}

// Part boundaries of the multipart upload, with the content type from the target's name.
TEST_F(Artifacts, S3TargetsAreWrittenInPartsOfThePartSize) {
  struct Case {
    std::uint64_t size;
    std::vector<std::size_t> parts;
  };
  const Case cases[] = {{0, {0}}, {kPart, {kPart}}, {kPart + 1, {kPart, 1}}, {123, {123}}};
  for (const Case& c : cases) {
    const std::string bytes(c.size, 'z');
    store_.put("src", "in.bin", bytes);
    const std::size_t before = store_.requests().size();
    auto copied = copy_artifact(options_, "s3://src/in.bin", "s3://dst/out/copy.CSV");
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    EXPECT_EQ(copied->bytes, c.size);
    EXPECT_EQ(copied->sha256, sha256_hex(bytes));
    EXPECT_EQ(store_.object("dst", "out/copy.CSV"), bytes);
    std::vector<std::size_t> parts;
    const auto seen = store_.requests();
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (seen[i].method == "PUT") {
        parts.push_back(seen[i].body.size());
      }
      if (seen[i].method == "POST" && seen[i].query == "uploads=") {
        EXPECT_EQ(seen[i].header("content-type"), "text/csv");
      }
    }
    EXPECT_EQ(parts, c.parts) << c.size;
  }
  store_.put("src", "empty", "");
  EXPECT_EQ(copy_artifact(options_, "s3://src/empty", "s3://dst/e")->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Artifacts, AFailedPartAbortsTheUploadAndAFailedAbortNamesTheUploadId) {
  store_.put("src", "in.bin", std::string(kPart + 10, 'q'));
  store_.set_intercept([](const ts::S3FakeRequest& r) -> std::optional<ts::S3FakeReply> {
    if (r.method == "PUT" && r.query.starts_with("partNumber=2&"))
      return ts::S3FakeReply{500, "<Error><Code>InternalError</Code><Message>disk full</Message></Error>", {}};
    return std::nullopt;
  });
  auto failed = copy_artifact(options_, "s3://src/in.bin", "s3://dst/out.bin");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "s3 UploadPart 2 dst/out.bin: HTTP 500: disk full");
  EXPECT_EQ(store_.open_uploads(), 0u);
  EXPECT_FALSE(store_.object("dst", "out.bin").has_value());

  store_.set_intercept([](const ts::S3FakeRequest& r) -> std::optional<ts::S3FakeReply> {
    if (r.method == "PUT" && r.query.starts_with("partNumber=2&"))
      return ts::S3FakeReply{500, "<Error><Message>disk full</Message></Error>", {}};
    if (r.method == "DELETE") return ts::S3FakeReply{500, "<Error><Message>abort broke</Message></Error>", {}};
    return std::nullopt;
  });
  auto stuck = copy_artifact(options_, "s3://src/in.bin", "s3://dst/out.bin");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(),
            "query: s3 UploadPart 2 dst/out.bin: HTTP 500: disk full. The parts already uploaded could "
            "NOT be cleaned up (query: s3 AbortMultipartUpload dst/out.bin: HTTP 500: abort broke); they "
            "will be billed until upload id upload-2 is aborted or the bucket's lifecycle rule removes it.");
}

TEST_F(Artifacts, AnS3TargetWithoutSettingsFailsBeforeTheSourceIsRead) {
  web_.serve("/a.csv", "1");
  ArtifactCopyOptions plain;
  auto refused = copy_artifact(plain, web_.url("/a.csv"), "s3://dst/a.csv");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "config: writing to s3://dst/a.csv needs S3 credentials on the node");

  options_.part_size = 6ull * 1024 * 1024 * 1024;
  auto huge = copy_artifact(options_, web_.url("/a.csv"), "s3://dst/a.csv");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), ErrorKind::Config);
  EXPECT_EQ(store_.requests().size(), 0u);
}

TEST_F(Artifacts, ACancelStopsTheCopyAndLeavesNothingBehind) {
  std::atomic<bool> cancel{true};
  options_.cancel = &cancel;
  ts::write_file(dir_ / "in.bin", "bytes");
  fs::create_directories(dir_ / "out");
  auto local = copy_artifact(options_, (dir_ / "in.bin").string(), (dir_ / "out" / "in.bin").string());
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(entries(dir_ / "out").empty());
  auto upload = copy_artifact(options_, (dir_ / "in.bin").string(), "s3://dst/in.bin");
  ASSERT_FALSE(upload.has_value());
  EXPECT_EQ(upload.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(store_.open_uploads(), 0u);
  EXPECT_FALSE(store_.object("dst", "in.bin").has_value());
}

TEST_F(Artifacts, ACancelLandsWhileTheSourceSendsNothing) {
  std::atomic<bool> cancel{false};
  options_.cancel = &cancel;
  std::optional<Result<ArtifactCopyResult>> outcome;
  std::thread copier([&] { outcome = copy_artifact(options_, web_.url("/stall"), (dir_ / "stall.bin").string()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  cancel = true;
  copier.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(dir_ / "stall.bin"));
}

// SFTP sources against a private sshd.
class SftpArtifacts : public Artifacts {
 protected:
  void SetUp() override {
    Artifacts::SetUp();
    const std::string why = sshd_.start(dir_ / "sshd");
    if (!why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir_ / "remote");
    fs::create_directories(dir_ / "spool");
    ts::write_file(dir_ / "remote" / "doc.xml", "<rows><r>1</r></rows>");
    options_.access.private_key = sshd_.private_key();
    options_.access.host_fingerprint = sshd_.host_fingerprint();
    options_.access.user = ts::current_user_name();
    options_.spool_folder = dir_ / "spool";
  }
  std::string uri(const std::string& user_part, const std::string& name) {
    return "sftp://" + user_part + "127.0.0.1:" + std::to_string(sshd_.port()) + (dir_ / "remote" / name).string();
  }
  ts::PrivateSshd sshd_;
};

TEST_F(SftpArtifacts, SpooledInThePrivateFolderAndGoneWithTheSource) {
  // The URI names another user; the access's user wins.
  auto source = open_artifact_source(options_.access, uri("nobody-here@", "doc.xml"), options_.spool_folder);
  ASSERT_TRUE(source.has_value()) << source.error().display();
  EXPECT_EQ(source->kind(), ArtifactSource::Kind::SpoolFile);
  EXPECT_TRUE(entries(dir_ / "spool").empty());  // known by its descriptor only
  EXPECT_EQ(read_all(*source), "<rows><r>1</r></rows>");

  auto copied = copy_artifact(options_, uri("", "doc.xml"), (dir_ / "out" / "doc.xml").string());
  ASSERT_TRUE(copied.has_value()) << copied.error().display();
  EXPECT_EQ(copied->bytes, 21u);
  EXPECT_TRUE(entries(dir_ / "spool").empty());

  auto missing = open_artifact_source(options_.access, uri("", "none.xml"), options_.spool_folder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("changed/sftp: open " + (dir_ / "remote" / "none.xml").string()))
      << missing.error().message();
  auto no_host = open_artifact_source(options_.access, "sftp:///x");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().display(), "config: xml: sftp URL has no host: sftp:///x");
}

TEST_F(SftpArtifacts, ReadStreamHandsTheFileOverInOrder) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + "\n";
  ts::write_file(dir_ / "remote" / "big.txt", big);
  auto stream = open_sftp_read_stream(options_.access, uri("", "big.txt"));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  std::string got;
  char buffer[1000];
  while (true) {
    auto n = sftp_blocking_read(**stream, buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, big);
  buffer[0] = '#';
  EXPECT_EQ(sftp_blocking_read(**stream, buffer), 0u);
  EXPECT_EQ(buffer[0], '#');

  // Dropped before the end: the worker stops and the session closes.
  auto early = open_sftp_read_stream(options_.access, uri("", "big.txt"));
  ASSERT_TRUE(early.has_value());
  ASSERT_GT(*sftp_blocking_read(**early, buffer), 0u);
  early->reset();

  auto missing = open_sftp_read_stream(options_.access, uri("", "none.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("changed/sftp: open ")) << missing.error().message();
}

}  // namespace
}  // namespace sorbel
