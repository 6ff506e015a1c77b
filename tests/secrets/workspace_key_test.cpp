#include "secrets/workspace_key.h"

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/secrets/secrets_fixture.h"

namespace sorbel {
namespace {

using WorkspaceKeyTest = testing_secrets::TempWorkspace;

TEST_F(WorkspaceKeyTest, ReadingNeverCreates) {
  auto key = load_or_create_workspace_key(ws_, false);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), ErrorKind::Config);
  EXPECT_EQ(key.error().message(), "no workspace key");
  EXPECT_FALSE(std::filesystem::exists(ws_ / ".sorbel"));
}

TEST_F(WorkspaceKeyTest, CreatesPrivateKeyFileOnceAndRereadsIt) {
  auto created = load_or_create_workspace_key(ws_, true);
  ASSERT_TRUE(created) << created.error().message();
  const auto path = workspace_key_path(ws_);
  EXPECT_EQ(path, ws_ / ".sorbel" / "keys" / "secret.key");
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  // The file holds the raw bytes and nothing else.
  const std::string raw = read_file(".sorbel/keys/secret.key");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), created->bytes().begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

  auto again = load_or_create_workspace_key(ws_, true);
  auto read_only = load_or_create_workspace_key(ws_, false);
  ASSERT_TRUE(again && read_only);
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(*read_only, *created);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(WorkspaceKeyTest, WrongSizedFileIsNeverReplaced) {
  write_file(".sorbel/keys/secret.key", std::string(31, 'k'));
  auto read_only = load_or_create_workspace_key(ws_, false);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().message(), "no workspace key");

  auto created = load_or_create_workspace_key(ws_, true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            fmt::format("workspace key at {} is 31 bytes, not 32", workspace_key_path(ws_).string()));
  EXPECT_EQ(read_file(".sorbel/keys/secret.key"), std::string(31, 'k'));
}

TEST_F(WorkspaceKeyTest, KeysFolderThatIsAFileFails) {
  write_file(".sorbel/keys", "not a folder");
  auto created = load_or_create_workspace_key(ws_, true);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message().starts_with("create keys dir: ")) << created.error().message();
}

TEST_F(WorkspaceKeyTest, RacingThreadsAgreeOnOneKey) {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::optional<Result<WorkspaceKey>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = load_or_create_workspace_key(ws_, true);
    });
  for (auto& t : threads) t.join();
  auto on_disk = load_or_create_workspace_key(ws_, false);
  ASSERT_TRUE(on_disk);
  for (auto& r : results) {
    ASSERT_TRUE(r && *r) << (*r).error().message();
    EXPECT_EQ(**r, *on_disk);
  }
}

TEST_F(WorkspaceKeyTest, RacingProcessesAgreeOnOneKey) {
  constexpr int kChildren = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      ::close(go[1]);
      char c;
      // Every child waits for the same start signal: the closing of the pipe.
      while (::read(go[0], &c, 1) > 0) {
      }
      auto key = load_or_create_workspace_key(ws_, true);
      if (key) (void)!::write(out[1], key->bytes().data(), key->bytes().size());
      ::_exit(key ? 0 : 1);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  auto read_all = [](int fd) {
    std::string s;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  };
  std::vector<std::string> keys;
  for (auto [pid, fd] : children) {
    keys.push_back(read_all(fd));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string on_disk = read_file(".sorbel/keys/secret.key");
  ASSERT_EQ(on_disk.size(), 32u);
  for (const auto& k : keys) EXPECT_EQ(k, on_disk);
}

}  // namespace
}  // namespace sorbel
