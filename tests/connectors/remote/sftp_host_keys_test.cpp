// The host-key policy's use of the workspace's known_hosts file: trust on first use only while
// the file is missing or silent about the server, refusal for a file that cannot be read or
// written, and no competing lines from simultaneous first connections.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/context/remote/ssh_host_keys.h"
#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kKeyA = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kKeyB = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

class HostKeyFile : public testing::Test {
 protected:
  void SetUp() override {
    workspace_ = testing_support::make_temp_dir("hostkeys");
    env_.set("SORBEL_WORKSPACE", workspace_.string());
    env_.unset("SORBEL_SFTP_HOST_KEY_POLICY");
  }
  void TearDown() override { fs::remove_all(workspace_); }
  fs::path known_hosts() const { return workspace_ / ".sorbel" / "known_hosts"; }

  fs::path workspace_;
  EnvGuard env_;
};

TEST_F(HostKeyFile, FirstUseRecordsTheKeyAndAChangedKeyIsRefused) {
  EXPECT_EQ(check_host_key_policy(kKeyA, std::nullopt, "srv:22"), std::nullopt);
  EXPECT_EQ(read_file(known_hosts()), "srv:22 " + std::string(kKeyA) + "\n");
  EXPECT_EQ(check_host_key_policy(kKeyA, std::nullopt, "srv:22"), std::nullopt);
  EXPECT_EQ(read_file(known_hosts()), "srv:22 " + std::string(kKeyA) + "\n");
  // Another port is another server, recorded beside the first.
  EXPECT_EQ(check_host_key_policy(kKeyB, std::nullopt, "srv:2222"), std::nullopt);
  auto refused = check_host_key_policy(kKeyB, std::nullopt, "srv:22");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("this workspace has seen a different key for it"), std::string::npos) << *refused;
  EXPECT_NE(refused->find(known_hosts().string()), std::string::npos) << *refused;
}

TEST_F(HostKeyFile, AnUnfinishedLastLineIsEndedBeforeTheNewOne) {
  fs::create_directories(known_hosts().parent_path());
  write_file(known_hosts(), "# comment\nother:22 " + std::string(kKeyB));
  EXPECT_EQ(check_host_key_policy(kKeyA, std::nullopt, "srv:22"), std::nullopt);
  EXPECT_EQ(read_file(known_hosts()),
            "# comment\nother:22 " + std::string(kKeyB) + "\nsrv:22 " + std::string(kKeyA) + "\n");
}

TEST_F(HostKeyFile, AFileThatCannotBeReadRefusesInsteadOfTrustingEveryKey) {
  fs::create_directories(known_hosts().parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      {"not UTF-8", [&] { write_file(known_hosts(), "srv:22 \xff\xfe\n"); }},
      {"a folder in its place", [&] { fs::create_directories(known_hosts()); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(known_hosts());
    c.make();
    auto refused = check_host_key_policy(kKeyA, std::nullopt, "srv:22");
    ASSERT_TRUE(refused) << c.name;
    EXPECT_NE(refused->find("cannot be read"), std::string::npos) << c.name << ": " << *refused;
    EXPECT_NE(refused->find(known_hosts().string()), std::string::npos) << c.name << ": " << *refused;
  }
  // A pinned fingerprint never looks at the file.
  EXPECT_EQ(check_host_key_policy(kKeyA, std::string(kKeyA), "srv:22"), std::nullopt);
}

TEST_F(HostKeyFile, AKeyThatCannotBeRecordedIsRefusedNamingTheFile) {
  // A plain file where the .sorbel folder should be: nothing can be created below it.
  write_file(workspace_ / ".sorbel", "not a folder");
  auto refused = check_host_key_policy(kKeyA, std::nullopt, "srv:22");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("cannot be"), std::string::npos) << *refused;
  EXPECT_NE(refused->find(known_hosts().string()), std::string::npos) << *refused;
}

TEST_F(HostKeyFile, SimultaneousFirstConnectionsRecordOneKeyAndRefuseTheOthers) {
  constexpr int kThreads = 8;
  std::vector<std::string> keys;
  for (int i = 0; i < kThreads; ++i) keys.push_back("SHA256:key" + std::to_string(i));
  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (!check_host_key_policy(keys[i], std::nullopt, "srv:22")) ++accepted;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  const std::string text = read_file(known_hosts());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(HostKeyPolicy, WithoutAWorkspaceOnlyAPinOrTheOptOutAccepts) {
  EnvGuard env;
  env.unset("SORBEL_WORKSPACE");
  env.unset("SORBEL_SFTP_HOST_KEY_POLICY");
  auto refused = check_host_key_policy(kKeyA, std::nullopt, "srv:22");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("hostFingerprint"), std::string::npos);
  EXPECT_EQ(check_host_key_policy(kKeyA, "  " + std::string(kKeyA.substr(7)) + " ", "srv:22"), std::nullopt);
  env.set("SORBEL_SFTP_HOST_KEY_POLICY", " Accept-ANY ");
  EXPECT_EQ(check_host_key_policy(kKeyA, std::nullopt, "srv:22"), std::nullopt);
  // A pin that differs refuses even with the opt-out, quoting the pin without its blanks.
  auto pinned = check_host_key_policy(kKeyA, " " + std::string(kKeyB) + " ", "srv:22");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, "sftp: srv:22 presented host key " + std::string(kKeyA) +
                         ", which does not match the pinned fingerprint " + std::string(kKeyB) +
                         ". Refusing to connect.");
}

}  // namespace
}  // namespace sorbel
