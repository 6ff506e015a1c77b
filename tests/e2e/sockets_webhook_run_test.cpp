// The webhook listener through the real runner: the sender is answered only once the whole run
// has ended, "ok" when it succeeded and "retry" when a later stage failed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

// `predicate` is spliced unescaped into a JSON string, so it may hold single quotes but not a
// double quote or a bare backslash. With `maxRequests` 1, one post is all the run needs from the
// sender.
std::string webhook_run_pipeline(int port, const std::string& predicate) {
  return R"({"nodes":[
    {"id":"hook","type":"source","position":{"x":0,"y":0},"data":{"label":"Orders hook","componentId":"src.webhook",
     "properties":{"port":)" + std::to_string(port) + R"(,"maxRequests":1,"timeoutMs":30000}}},
    {"id":"keep","type":"transform","position":{"x":1,"y":0},"data":{"label":"Keep","componentId":"xf.filter",
     "properties":{"predicate":")" + predicate + R"("}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"hook","target":"keep"},{"id":"e2","source":"keep","target":"out"}]})";
}

// Posts `body` once the runner listens and returns the whole reply, with whether out.csv was
// already written when the first byte of it came.
std::pair<std::string, bool> post_when_listening(int port, const std::string& body, const fs::path& out_csv) {
  int fd = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The runner is a separate process that may not be listening yet, so a refused connect is
  // retried every 50 ms for up to 30 seconds. Each try takes a new socket, and resetting `fd` to
  // -1 lets the check after the loop tell a timeout from a connection.
  while (std::chrono::steady_clock::now() < until) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testing_peers::loopback_address(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return {"<never listened>", false};
  const std::string request = "POST /orders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  bool written_first = false;
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A wait of 60 seconds outlasts the hook's own 30000 ms timeout; when it runs out, whatever
    // has arrived so far is returned.
    if (::poll(&p, 1, 60000) <= 0) break;
    // Looked up after poll reports data but before recv takes it, and only while `reply` is empty.
    // Later chunks therefore cannot turn an early answer into a late one.
    if (reply.empty()) written_first = fs::exists(out_csv);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the runner closed the connection, which marks the end of the reply, so
    // Content-Length needs no parsing here.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {reply, written_first};
}

TEST(WebhookRun, SenderHearsOkOnlyAfterTheRun) {
  TempDir dir;
  const int port = testing_peers::free_loopback_port();
  write_text(dir.path() / "hook.json", webhook_run_pipeline(port, "qty > 1"));
  BackgroundProgram runner(runner_bin(), {"--pipeline", "hook.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}},
                           dir.path() / "out.txt", dir.path() / "err.txt");
  ASSERT_TRUE(runner.started());
  // Of the two rows, qty 1 fails `qty > 1` and qty 5 passes, which leaves the header and `2,5` in
  // out.csv.
  auto [reply, after_sink] =
      post_when_listening(port, R"([{"id":1,"qty":1},{"id":2,"qty":5}])", dir.path() / "out.csv");
  auto done = runner.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 0) << done->out << done->err;
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_TRUE(after_sink);
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,qty\n2,5\n");
}

TEST(WebhookRun, LaterStageFailureTellsTheSenderToRetry) {
  TempDir dir;
  const int port = testing_peers::free_loopback_port();
  // The predicate parses but raises once the filter evaluates a row, so the failure comes after
  // the hook has already taken the request.
  write_text(dir.path() / "hook.json", webhook_run_pipeline(port, "error('rejected downstream') IS NULL"));
  BackgroundProgram runner(runner_bin(), {"--pipeline", "hook.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}},
                           dir.path() / "out.txt", dir.path() / "err.txt");
  ASSERT_TRUE(runner.started());
  auto [reply, after_sink] = post_when_listening(port, R"({"id":1})", dir.path() / "out.csv");
  auto done = runner.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 1) << done->out << done->err;
  EXPECT_NE((done->out + done->err).find("rejected downstream"), std::string::npos) << done->out << done->err;
  EXPECT_EQ(reply, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\nConnection: close\r\n\r\nretry");
  // Checked after the runner has exited, so no late write can follow.
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
