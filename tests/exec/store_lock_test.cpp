#include "engine/exec/run_records/store_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/connectors/documents/xml/xsd_store.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// ----- names -----

TEST(LockNameTag, KnownTags) {
  EXPECT_EQ(lock_name_tag("history"), "history-33428945bbd5f2ff");
  EXPECT_EQ(lock_name_tag("xsd-contracts"), "xsd-contracts-e8f435a0831030be");
  EXPECT_EQ(lock_name_tag("store"), "store-44ee54ad76b0bd8e");
  EXPECT_EQ(lock_name_tag("a/b c"), "a_b_c-9ec6f9bc43112c30");
}

TEST(LockNameTag, LongNamesKeep48CharactersAndDifferByTheirHash) {
  std::string a(60, 'x');
  std::string b = std::string(48, 'x') + "yyyyyyyyyyyy";
  std::string tag = lock_name_tag(a);
  EXPECT_EQ(tag, std::string(48, 'x') + "-14b1d92b2cf0af95");
  EXPECT_EQ(lock_name_tag(b).substr(0, 49), tag.substr(0, 49));
  EXPECT_NE(lock_name_tag(b), tag);
}

TEST(LockNameTag, CountsCharactersNotBytes) {
  // 50 two-byte letters: 48 of them become 48 "_", not 24.
  std::string name;
  for (int i = 0; i < 50; ++i) name += "\xC3\xA9";
  std::string tag = lock_name_tag(name);
  EXPECT_EQ(tag.substr(0, 49), std::string(48, '_') + "-");
  EXPECT_EQ(tag.size(), 48u + 1 + 16);
}

TEST(StoreLockPath, UnderTheLocksFolder) {
  EXPECT_EQ(store_lock_path("/ws", "store", "xsd-contracts"),
            std::filesystem::path(
                "/ws/.sorbel/locks/store-44ee54ad76b0bd8e/xsd-contracts-e8f435a0831030be.lock"));
}

// ----- holding -----

TEST(StoreLock, SecondOpenInTheSameProcessIsBusyUntilReleased) {
  ScratchDir dir;
  auto path = store_lock_path(dir.path(), "store", "history");
  auto first = try_open_lock_file(path, "history");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->store(), "history");

  auto second = try_open_lock_file(path, "history");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a second holder must see the lock as busy";

  first->reset();
  auto third = try_open_lock_file(path, "history");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays on disk";
}

TEST(StoreLock, ALockFolderThatCannotBeMadeFailsAtOnce) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / ".sorbel");
  write_file(dir / ".sorbel" / "locks", "in the way");
  auto lock = acquire_store_lock(dir.path(), "xsd-contracts");
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().message().starts_with("cannot lock xsd-contracts in this workspace: "))
      << lock.error().message();
}

// A child process that takes the store lock, tells the parent over a pipe, holds the lock
// for `hold_ms`, writes `released_marker` and exits (which releases the lock).
pid_t fork_holder(const std::filesystem::path& workspace, const std::string& store, int hold_ms,
                  const std::filesystem::path& released_marker) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto lock = acquire_store_lock(workspace, store);
    char ok = lock ? '1' : '0';
    (void)!::write(fds[1], &ok, 1);
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    write_file(released_marker, "released");
    ::_exit(0);
  }
  ::close(fds[1]);
  char ok = '0';
  if (::read(fds[0], &ok, 1) != 1 || ok != '1') {
    ::close(fds[0]);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  ::close(fds[0]);
  return pid;
}

TEST(StoreLock, WaitsForAnotherProcessThatReleasesInTime) {
  ScratchDir dir;
  auto marker = dir / "released";
  pid_t holder = fork_holder(dir.path(), "xsd-contracts", 400, marker);
  ASSERT_GT(holder, 0);

  auto previous = update_xsd_contract(dir.path(), "urn:a", "f1");
  ASSERT_TRUE(previous.has_value()) << previous.error().message();
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the update ran while the other process held the lock";
  EXPECT_EQ(read_file(dir / ".sorbel" / "xsd_contracts"), "urn:a f1\n");

  int status = 0;
  ::waitpid(holder, &status, 0);
}

TEST(StoreLock, TimesOutWhenAnotherProcessKeepsIt) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / ".sorbel");
  write_file(dir / ".sorbel" / "xsd_contracts", "urn:a old\n");
  pid_t holder = fork_holder(dir.path(), "xsd-contracts", 60'000, dir / "released");
  ASSERT_GT(holder, 0);

  auto previous = update_xsd_contract(dir.path(), "urn:a", "new");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  ASSERT_FALSE(previous.has_value());
  EXPECT_EQ(previous.error().kind(), ErrorKind::Other);
  EXPECT_EQ(previous.error().message(), "Timed out waiting to write xsd-contracts");
  EXPECT_EQ(read_file(dir / ".sorbel" / "xsd_contracts"), "urn:a old\n");

  // The holder's end released the lock: the next update goes through.
  auto retried = update_xsd_contract(dir.path(), "urn:a", "new");
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(*retried, std::optional<std::string>("old"));
}

}  // namespace
}  // namespace sorbel
