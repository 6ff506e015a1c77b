// The ports the tests' servers are given: a port one test program picked is not given to another
// while the first lives, and can be had again once it has ended.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/loopback_peer.h"

namespace sorbel {
namespace {

namespace tp = testing_peers;

TEST(LoopbackPorts, TwoProgramsPickingAtOnceAreGivenTwoPorts) {
  (void)tp::free_loopback_port();  // this program's random picks are under way
  // A forked child goes on from the same random state: its first candidate is the one this
  // program takes next, as for two programs whose picks meet. It picks, says which port it
  // got, and lives until told to end.
  int said[2], told[2];
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    ::close(told[1]);
    const int port = tp::free_loopback_port();
    char end = 0;
    const bool ok = ::write(said[1], &port, sizeof port) == sizeof port && ::read(told[0], &end, 1) >= 0;
    ::_exit(ok ? 0 : 1);
  }
  int theirs = 0;
  ASSERT_EQ(::read(said[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  const int mine = tp::free_loopback_port();
  EXPECT_NE(mine, theirs) << "both programs were given port " << mine;
  int lock = -1;
  EXPECT_FALSE(tp::hold_loopback_port(theirs, lock)) << "port " << theirs << " is the other program's";

  ::close(told[1]);  // the child ends
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(said[0]);
  ::close(said[1]);
  ::close(told[0]);
  // Its ports went with it; this program's stay with this program.
  ASSERT_TRUE(tp::hold_loopback_port(theirs, lock)) << theirs;
  ::close(lock);
  EXPECT_FALSE(tp::hold_loopback_port(mine, lock)) << mine;
}

}  // namespace
}  // namespace sorbel
