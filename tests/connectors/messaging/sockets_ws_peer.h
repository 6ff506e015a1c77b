#pragma once
// A WebSocket server for the tests, on Boost.Beast: it accepts one connection on 127.0.0.1 (plain,
// or TLS with a certificate made for the test), keeps the opening request, and runs the test's
// script against the connection on a thread of its own.

#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/support/loopback_peer.h"

namespace sorbel::ws_testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The server's side of one connection, whatever the transport.
class WsPeerSide {
 public:
  virtual ~WsPeerSide() = default;
  // The next data message; nothing once the client closed (then `client_closed`) or the
  // connection failed.
  virtual std::optional<std::string> read() = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void ping() = 0;
  // The closing handshake, started by the server.
  virtual void close() = 0;
  // The TCP connection ends without a Close frame.
  virtual void drop() = 0;
  bool client_closed = false;
};

template <class Ws>
class WsPeerSideOf : public WsPeerSide {
 public:
  explicit WsPeerSideOf(Ws& ws) : ws_(ws) {}
  std::optional<std::string> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed) client_closed = true;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  void send_text(const std::string& text) override {
    ws_.text(true);
    beast::error_code ec;
    ws_.write(net::buffer(text), ec);
  }
  void send_binary(const std::string& bytes) override {
    ws_.binary(true);
    beast::error_code ec;
    ws_.write(net::buffer(bytes), ec);
  }
  void ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
  }
  void close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    // Beast's close waits for the client's reply frame; read it off if it is still coming.
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  Ws& ws_;
};

using WsScript = std::function<void(WsPeerSide&)>;

class WsTestServer {
 public:
  // `cert_pem`/`key_pem` non-empty: TLS with that certificate.
  explicit WsTestServer(WsScript script, std::string cert_pem = {}, std::string key_pem = {})
      : script_(std::move(script)), cert_(std::move(cert_pem)), key_(std::move(key_pem)) {
    const testing_peers::LoopbackListener listener = testing_peers::open_loopback_listener(4);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~WsTestServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(cert_.empty() ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // After the script ended (join by destroying, or wait_done).
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done_;
  }
  bool connected() const { return connected_; }
  // The opening request's fields, in the order received.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string target;

 private:
  void serve() {
    int fd = -1;
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) break;
      }
    }
    if (fd < 0) return;
    connected_ = true;
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.assign(tcp::v4(), fd);
    try {
      if (cert_.empty()) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        accept_and_run(ws, ws.next_layer());
      } else {
        ssl::context tls(ssl::context::tls_server);
        tls.use_certificate_chain(net::buffer(cert_));
        tls.use_private_key(net::buffer(key_), ssl::context::pem);
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls);
        beast::error_code ec;
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (!ec) accept_and_run(ws, ws.next_layer());
      }
    } catch (const std::exception&) {
    }
    done_ = true;
  }

  template <class Ws, class Next>
  void accept_and_run(Ws& ws, Next& next) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::error_code ec;
    beast::http::read(next, buffer, request, ec);
    if (ec) return;
    target = std::string(request.target());
    for (const auto& f : request) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ws.accept(request, ec);
    if (ec) return;
    WsPeerSideOf<Ws> side(ws);
    script_(side);
  }

  WsScript script_;
  std::string cert_, key_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace sorbel::ws_testing
