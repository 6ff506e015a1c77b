// The SFTP source body and upload against a private sshd (key sign-in, internal-sftp), the
// password path against a libssh peer that hands SFTP to OpenSSH's sftp-server, and the connect
// limits against a peer that never speaks.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/connectors/remote/sftp/source.h"
#include "engine/connectors/remote/sftp/upload.h"
#include "engine/context/remote/putty_key.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/remote_peers.h"
#include "tests/support/ssh_password_peer.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::write_file;

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::vector<std::string> leftover_parts(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".sorbel-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

class SftpAgainstSshd : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::make_temp_dir("sftp");
    if (std::string why = sshd_.start(dir_ / "sshd"); !why.empty()) GTEST_SKIP() << why;
    env_.set("SORBEL_WORKSPACE", (dir_ / "workspace").string());
    env_.unset("SORBEL_SFTP_HOST_KEY_POLICY");
    env_.unset("SORBEL_TEST_REMOTE_TIMEOUT_MS");
    files_ = dir_ / "files";
    fs::create_directories(files_ / "sub.csv");
    write_file(files_ / "a.csv", "id\n1\n");
    write_file(files_ / "b.csv", std::string("x\r\n\0y", 5));
    write_file(files_ / "empty.csv", "");
    write_file(files_ / "notes.txt", "not selected");
  }
  void TearDown() override { fs::remove_all(dir_); }

  SftpSourceSettings source(std::string directory) const {
    SftpSourceSettings s;
    s.relation = "files";
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(sshd_.port());
    s.user = testing_support::current_user_name();
    s.directory = std::move(directory);
    s.credentials.privateKey = sshd_.private_key();
    return s;
  }
  SftpSinkSettings sink(std::string remote_path) const {
    SftpSinkSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(sshd_.port());
    s.user = testing_support::current_user_name();
    s.remotePath = std::move(remote_path);
    s.credentials.privateKey = sshd_.private_key();
    return s;
  }

  fs::path dir_, files_;
  testing_support::PrivateSshd sshd_;
  EnvGuard env_;
};

TEST_F(SftpAgainstSshd, SourceReadsTheMatchingFilesWholeAndRecordsTheServerOnFirstUse) {
  SftpSourceSettings s = source(files_.string() + "/");
  s.pattern = "*.csv";
  auto rows = sftp_read_files(s, nullptr);
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, Json> by_name;
  for (const JsonValue& r : *rows) by_name[r->at("filename").get<std::string>()] = *r;
  // The folder "sub.csv" matches the pattern but is no file.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(decode_base64(by_name["b.csv"]["content_b64"].get<std::string>()).value(), std::string("x\r\n\0y", 5));
  EXPECT_EQ(by_name["b.csv"]["size"], 5);
  EXPECT_EQ(by_name["empty.csv"]["content_b64"], "");
  EXPECT_EQ(by_name["empty.csv"]["size"], 0);
  EXPECT_TRUE(std::regex_match(by_name["a.csv"]["modified"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const Json& first = *rows->front();
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "size", "modified", "content_b64"}));

  const std::string label = "127.0.0.1:" + std::to_string(sshd_.port());
  EXPECT_EQ(read_file(dir_ / "workspace" / ".sorbel" / "known_hosts"), label + " " + sshd_.host_fingerprint() + "\n");
}

TEST_F(SftpAgainstSshd, SourceStopsAtMaxFilesAndFailsOnAMissingDirectory) {
  SftpSourceSettings s = source(files_.string());
  s.maxFiles = 2;
  auto rows = sftp_read_files(s, nullptr);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 2u);

  auto missing = sftp_read_files(source(files_.string() + "/nope"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read_dir " + files_.string() + "/nope: no such file");
}

TEST_F(SftpAgainstSshd, SignInFailuresHaveTheirOwnTexts) {
  SftpSourceSettings none = source(files_.string());
  none.credentials.privateKey.reset();
  EXPECT_EQ(sftp_read_files(none, nullptr).error(), "no credentials: set a password or a private key");

  SftpSourceSettings wrong = source(files_.string());
  ASSERT_EQ(testing_support::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                          (dir_ / "other_key").string()}),
            0);
  wrong.credentials.privateKey = read_file(dir_ / "other_key");
  wrong.credentials.password = "never tried";
  EXPECT_EQ(sftp_read_files(wrong, nullptr).error(),
            "authentication failed for user '" + wrong.user + "' (check credentials / host fingerprint)");

  SftpSourceSettings garbled = source(files_.string());
  garbled.credentials.privateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(sftp_read_files(garbled, nullptr).error().starts_with("private key: "));

  SftpSourceSettings pinned = source(files_.string());
  pinned.credentials.hostFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string label = "127.0.0.1:" + std::to_string(sshd_.port());
  EXPECT_EQ(sftp_read_files(pinned, nullptr).error(),
            "sftp: " + label + " presented host key " + sshd_.host_fingerprint() +
                ", which does not match the pinned fingerprint SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA. "
                "Refusing to connect.");
}

TEST_F(SftpAgainstSshd, PuttyKeysSignIn) {
  if (!fs::exists("/usr/bin/puttygen")) GTEST_SKIP() << "putty-tools is not installed";
  const fs::path key = dir_ / "sshd" / "client_key";
  write_file(dir_ / "pass", "open sesame\n");
  ASSERT_EQ(testing_support::run_program({"puttygen", key.string(), "-O", "private", "-o", (dir_ / "plain.ppk").string()}), 0);
  ASSERT_EQ(testing_support::run_program({"puttygen", key.string(), "-O", "private", "-o", (dir_ / "v3.ppk").string(),
                                          "--new-passphrase", (dir_ / "pass").string()}),
            0);
  ASSERT_EQ(testing_support::run_program({"puttygen", key.string(), "-O", "private", "--ppk-param", "version=2", "-o",
                                          (dir_ / "v2.ppk").string(), "--new-passphrase", (dir_ / "pass").string()}),
            0);
  struct Case {
    const char* file;
    std::optional<std::string> passphrase;
  };
  for (const Case& c : {Case{"plain.ppk", std::nullopt}, Case{"v3.ppk", "open sesame"}, Case{"v2.ppk", "open sesame"}}) {
    SftpSourceSettings s = source(files_.string());
    s.credentials.privateKey = read_file(dir_ / c.file);
    s.credentials.keyPassphrase = c.passphrase;
    auto rows = sftp_read_files(s, nullptr);
    EXPECT_TRUE(rows) << c.file << ": " << rows.error();
  }
  SftpSourceSettings wrong = source(files_.string());
  wrong.credentials.privateKey = read_file(dir_ / "v3.ppk");
  wrong.credentials.keyPassphrase = "guess";
  EXPECT_EQ(sftp_read_files(wrong, nullptr).error(), "private key: PuTTY key: wrong passphrase (the file's MAC does not match)");
  wrong.credentials.keyPassphrase.reset();
  EXPECT_EQ(sftp_read_files(wrong, nullptr).error(), "private key: PuTTY key: the key is encrypted and no passphrase is set");
}

TEST_F(SftpAgainstSshd, UploadReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  const fs::path local = dir_ / "local.bin";
  const std::string big = random_bytes(3 * 1024 * 1024 + 17);
  write_file(local, big);
  write_file(files_ / "out.bin", "old content that is longer than nothing");
  auto done = sftp_upload_rows(sink((files_ / "out.bin").string()), local, nullptr);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(files_ / "out.bin"), big);
  EXPECT_TRUE(leftover_parts(files_).empty());

  write_file(local, "");
  ASSERT_TRUE(sftp_upload_rows(sink((files_ / "empty.out").string()), local, nullptr));
  EXPECT_TRUE(fs::exists(files_ / "empty.out"));
  EXPECT_EQ(fs::file_size(files_ / "empty.out"), 0u);
}

TEST_F(SftpAgainstSshd, FailedUploadsLeaveTheTargetAsItWas) {
  const fs::path local = dir_ / "local.csv";
  write_file(local, "a\n1\n");
  const std::string missing_dir = (files_ / "no" / "such" / "out.csv").string();
  auto missing = sftp_upload_rows(sink(missing_dir), local, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("create " + missing_dir + ": ")) << missing.error();

  write_file(files_ / "kept.csv", "previous");
  auto no_local = sftp_upload_rows(sink((files_ / "kept.csv").string()), dir_ / "absent.csv", nullptr);
  ASSERT_FALSE(no_local);
  EXPECT_EQ(no_local.error(), "open temp " + (dir_ / "absent.csv").string() + ": No such file or directory");
  EXPECT_EQ(read_file(files_ / "kept.csv"), "previous");
  EXPECT_TRUE(leftover_parts(files_).empty());
}

TEST(SftpPasswordPeer, PasswordSignInWorksAndAKeyIsNeverFollowedByThePassword) {
  const fs::path dir = testing_support::make_temp_dir("sftppw");
  EnvGuard env;
  env.unset("SORBEL_WORKSPACE");
  env.set("SORBEL_SFTP_HOST_KEY_POLICY", "accept-any");
  testing_support::SshPasswordPeer peer;
  if (std::string why = peer.start(dir, "reader", "s3cret"); !why.empty()) GTEST_SKIP() << why;
  write_file(dir / "hello.txt", "hello");
  SftpSourceSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<std::uint16_t>(peer.port());
  s.user = "reader";
  s.directory = dir.string();
  s.pattern = "hello.txt";
  s.credentials.password = "s3cret";
  auto rows = sftp_read_files(s, nullptr);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]->at("content_b64"), encode_base64("hello"));

  ASSERT_EQ(testing_support::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "k").string()}), 0);
  s.credentials.privateKey = read_file(dir / "k");
  auto refused = sftp_read_files(s, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "authentication failed for user 'reader' (check credentials / host fingerprint)");
  EXPECT_EQ(peer.attempts(), (std::vector<std::string>{"password reader", "publickey reader"}));

  s.credentials.privateKey.reset();
  s.credentials.password = "wrong";
  EXPECT_EQ(sftp_read_files(s, nullptr).error(), "authentication failed for user 'reader' (check credentials / host fingerprint)");
  fs::remove_all(dir);
}

TEST(SftpConnectLimit, AServerThatFallsSilentAfterTheHandshakeFailsTheCall) {
  const fs::path dir = testing_support::make_temp_dir("sftpidle");
  EnvGuard env;
  env.unset("SORBEL_WORKSPACE");
  env.set("SORBEL_SFTP_HOST_KEY_POLICY", "accept-any");
  env.set("SORBEL_TEST_REMOTE_TIMEOUT_MS", "700");
  testing_support::SshPasswordPeer peer;
  if (std::string why = peer.start(dir, "reader", "s3cret"); !why.empty()) GTEST_SKIP() << why;
  peer.stall_sftp();
  SftpSourceSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<std::uint16_t>(peer.port());
  s.user = "reader";
  s.directory = dir.string();
  s.credentials.password = "s3cret";
  auto failed = sftp_read_files(s, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("sftp session: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(" (the server sent nothing for 700ms)")) << failed.error();
  fs::remove_all(dir);
}

TEST(SftpConnectLimit, AServerThatNeverSpeaksFailsWithTheHandshakeText) {
  EnvGuard env;
  env.set("SORBEL_TEST_REMOTE_TIMEOUT_MS", "800");
  testing_support::SilentPeer silent;
  SftpSourceSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<std::uint16_t>(silent.port());
  s.user = "u";
  s.credentials.password = "p";
  auto failed = sftp_read_files(s, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "connect 127.0.0.1:" + std::to_string(silent.port()) +
                                ": the server accepted the connection but did not complete the SSH handshake within 800ms");
}

TEST(SftpConnectLimit, CancelEndsAHangingConnectAtOnce) {
  EnvGuard env;
  env.unset("SORBEL_TEST_REMOTE_TIMEOUT_MS");
  testing_support::SilentPeer silent;
  SftpSinkSettings s;
  s.host = "127.0.0.1";
  s.port = static_cast<std::uint16_t>(silent.port());
  s.user = "u";
  s.remotePath = "/x";
  s.credentials.password = "p";
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto failed = sftp_upload_rows(s, "/dev/null", &cancel);
  later.join();
  ASSERT_FALSE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(failed.error().ends_with("cancelled")) << failed.error();
}

}  // namespace
}  // namespace sorbel
