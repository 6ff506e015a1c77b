// WebSocket and clipboard nodes through the real runner: one pipeline reads a feed from one
// WebSocket server and sends a column of it to another; a clipboard node without a desktop fails
// its run with the reason.

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using WsRunStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A plain WebSocket server taking one connection and running `script` on it.
class WsRunServer {
 public:
  // Binding to port 0 lets the system pick a free port. The socket is already listening when the
  // constructor returns, so a client may use `url()` at once: its connection waits in the backlog
  // until the thread accepts it.
  explicit WsRunServer(std::function<void(WsRunStream&)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testing_peers::loopback_address(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // getsockname overwrites `addr` with the port actually assigned, which `url()` needs.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because `serve` reads `fd_` and `script_` from the new thread.
    thread_ = std::thread([this] { serve(); });
  }
  // `stop_` ends only the wait for a connection. A script already running must return by itself,
  // or the join blocks. The listening socket is closed after the join, since the thread polls it.
  ~WsRunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    int conn = -1;
    while (!stop_ && conn < 0) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice `stop_` even if no client ever comes.
      if (::poll(&p, 1, 20) > 0) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (conn < 0) return;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    // The asio socket takes over `conn` and closes it when destroyed, so there is no explicit
    // close.
    socket.assign(boost::asio::ip::tcp::v4(), conn);
    WsRunStream ws(std::move(socket));
    boost::beast::error_code ec;
    // Performs the WebSocket handshake; if it fails, the script is skipped.
    ws.accept(ec);
    if (!ec) script_(ws);
  }

  std::function<void(WsRunStream&)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WebSocketRun, FeedInColumnOut) {
  WsRunServer feed([](WsRunStream& ws) {
    boost::beast::error_code ec;
    ws.text(true);
    // One WebSocket message carrying two rows: it satisfies `maxMessages` 1, while the runner's
    // expected log line counts 2.
    ws.write(boost::asio::buffer(std::string(R"([{"sym":"A","px":1.5},{"sym":"B","px":2}])")), ec);
    boost::beast::flat_buffer buffer;
    // Returning earlier would destroy the stream and drop the connection under the client.
    ws.read(buffer, ec);  // until the client closes
  });
  // Declared before `out` so that it outlives the server thread that appends to it.
  std::vector<std::string> received;
  WsRunServer out([&received](WsRunStream& ws) {
    for (;;) {
      // A read appends to its buffer, so a buffer shared between rounds would yield "A" and then
      // "AB".
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) break;
      received.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
  });
  TempDir dir;
  // `messageColumn` picks `sym`, so each row goes out as its own message, "A" then "B", without
  // `px`.
  write_text(dir.path() / "ws.json", R"({"nodes":[
    {"id":"feed","type":"source","position":{"x":0,"y":0},"data":{"label":"Prices","componentId":"src.websocket",
     "properties":{"url":")" + feed.url() + R"(","maxMessages":1,"timeoutMs":20000}}},
    {"id":"push","type":"sink","position":{"x":1,"y":0},"data":{"label":"Push","componentId":"snk.websocket",
     "properties":{"url":")" + out.url() + R"(","messageColumn":"sym"}}}],
    "edges":[{"id":"e1","source":"feed","target":"push"}]})");
  auto r = run_runner({"--pipeline", "ws.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("websocket: received 2 message(s) from " + feed.url() + " -> feed"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("websocket: sent 2 message(s) to " + out.url()), std::string::npos) << r.out;
  EXPECT_EQ(received, (std::vector<std::string>{"A", "B"}));
}

TEST(ClipboardRun, NoDesktopFailsTheRunWithTheReason) {
  TempDir dir;
  write_text(dir.path() / "clip.json", R"({"nodes":[
    {"id":"clip","type":"source","position":{"x":0,"y":0},"data":{"label":"Clipboard","componentId":"src.clipboard",
     "properties":{}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"clip","target":"out"}]})");
  // Both display variables are given no value, so that a desktop on the test machine cannot make
  // the clipboard readable.
  auto r = run_runner({"--pipeline", "clip.json"}, dir.path(),
                      {{"SORBEL_WORKSPACE", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("clipboard get_text: no display"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
