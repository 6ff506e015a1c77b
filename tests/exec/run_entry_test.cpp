/*
 * Hands socket pairs to answer_held_connections as connections waiting for a run to end, and reads
 * at the client ends what each receives. Threads play the clients, because a client's read
 * finishes only once the server side closes. Two shorter tests check the failed RunResult built
 * from a start time and the message for a missing DuckDB binary.
 */
#include "engine/exec/loop/run_entry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace sorbel {
namespace {

constexpr std::chrono::milliseconds kHeldWriteLimit{5000};

// Returns at end of file or on a read error, so on these blocking client sockets it comes back
// only after the other end is closed. Joining a client thread therefore also proves that the
// connection was closed.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(HeldConnections, AnsweredAndClosedWhateverTheClients) {
  for (bool ok : {true, false}) {
    int a[2], b[2], gone[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
    ::close(gone[1]);  // this client disconnected before the run ended
    Locked<std::vector<HeldConnection>> held;
    // The server ends now belong to the held list; the test itself closes only the client ends.
    // The disconnected client sits between the two live ones, so client b's reply shows that a
    // failed write does not stop the loop.
    held.value.emplace_back(UniqueFd(a[0]), kHeldWriteLimit);
    held.value.emplace_back(UniqueFd(gone[0]), kHeldWriteLimit);
    held.value.emplace_back(UniqueFd(b[0]), kHeldWriteLimit);
    // The clients read until the server side is closed, then close theirs, as HTTP clients do.
    std::string got_a, got_b;
    std::thread client_a([&] { got_a = read_all(a[1]); ::close(a[1]); });
    std::thread client_b([&] { got_b = read_all(b[1]); ::close(b[1]); });
    answer_held_connections(held, ok);
    client_a.join();
    client_b.join();
    EXPECT_TRUE(held.value.empty());
    std::string expected =
        ok ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
           : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\nConnection: close\r\n\r\nretry";
    // Guards the literals above: 57 bytes of status line and headers plus "ok" make 59, and 74
    // plus "retry" make 79.
    EXPECT_EQ(expected.size(), ok ? 59u : 79u);
    EXPECT_EQ(got_a, expected);
    EXPECT_EQ(got_b, expected);
  }
}

TEST(HeldConnections, NonBlockingSocketWithAFullBufferStillGetsTheWholeReply) {
  // The HTTP layer's connections are non-blocking: a reply that meets a full send buffer waits
  // for the client to read instead of being dropped half-written.
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  ASSERT_EQ(::fcntl(s[0], F_SETFL, ::fcntl(s[0], F_GETFL) | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  std::size_t queued = 0;
  // Fills the send buffer until the non-blocking send fails, so the reply has no room when it is
  // first tried.
  for (;;) {
    ssize_t n = ::send(s[0], filler.data(), filler.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    queued += static_cast<std::size_t>(n);
  }
  ASSERT_GT(queued, 0u);
  std::string received;
  std::thread reader([&] {
    // Delays the first read so that the reply meets the full buffer, yet stays far below the 5000
    // ms write limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    received = read_all(s[1]);
    ::close(s[1]);
  });
  Locked<std::vector<HeldConnection>> held;
  held.value.emplace_back(UniqueFd(s[0]), kHeldWriteLimit);
  answer_held_connections(held, true);
  reader.join();
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  ASSERT_EQ(received.size(), queued + reply.size());
  EXPECT_EQ(received.substr(queued), reply);
}

TEST(FailedRunResult, DurationAndCategory) {
  // A start 1500 ms in the past gives a known duration without sleeping; the upper bound leaves a
  // second for a slow machine.
  auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  RunResult r = failed_run_result(start, "Target node 'x' not found");
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_GE(r.duration_ms, 1500u);
  EXPECT_LT(r.duration_ms, 2500u);
  EXPECT_EQ(r.error, "Target node 'x' not found");
  EXPECT_TRUE(r.category);
  EXPECT_TRUE(r.nodes.empty());
}

TEST(EngineNotInstalled, NamesThePath) {
  EXPECT_EQ(engine_not_installed_error("/opt/duckdb"),
            "DuckDB engine not found at /opt/duckdb. In the desktop app, install it from Setup. "
            "Otherwise point SORBEL_DUCKDB_BIN (or --duckdb) at a DuckDB CLI, or install one on "
            "PATH.");
}

}  // namespace
}  // namespace sorbel
