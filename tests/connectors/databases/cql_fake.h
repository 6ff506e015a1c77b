#pragma once
// A loopback stand-in for a Cassandra node: no Cassandra or ScyllaDB server exists here, so the
// CQL stages are tested against this fake, which speaks the native protocol's version 4 frames
// as the published protocol description lays them out. It encodes and decodes with its own
// byte helpers (cql_bytes below), not with the engine's, so that a fault in the client's
// framing shows up as a disagreement instead of cancelling itself out.
//
// It answers STARTUP with READY, or with AUTHENTICATE (PasswordAuthenticator) when it is given
// credentials, checks the AUTH_RESPONSE token, records every QUERY (text, consistency, flags,
// page size, paging state) and answers each with what the test's script returns. Connections are
// served one after another on the fake's own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace sorbel::testing_support {

namespace cql_bytes {

inline std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string i32(std::int32_t s) {
  const auto v = static_cast<std::uint32_t>(s);
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}
inline std::string i64(std::int64_t s) {
  const auto v = static_cast<std::uint64_t>(s);
  return i32(static_cast<std::int32_t>(v >> 32)) + i32(static_cast<std::int32_t>(v & 0xFFFFFFFF));
}
inline std::string str(std::string_view s) { return u16(static_cast<std::uint16_t>(s.size())) + std::string(s); }
// [bytes]: none is null (length -1).
inline std::string bytes(const std::optional<std::string>& b) {
  return b ? i32(static_cast<std::int32_t>(b->size())) + *b : i32(-1);
}
inline std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A column of a Rows result: its name and its [option] type bytes (cql_bytes::u16(0x0009) for an
// int, u16(0x0020) + u16(0x000D) for a list<varchar>...).
struct Column {
  std::string name;
  std::string type;
};

// RESULT Rows with a global table spec; `paging_state` sets Has_more_pages.
inline std::string rows_result(const std::vector<Column>& columns,
                               const std::vector<std::vector<std::optional<std::string>>>& rows,
                               const std::optional<std::string>& paging_state = std::nullopt) {
  std::string out = i32(2);
  out += i32(0x0001 | (paging_state ? 0x0002 : 0));
  out += i32(static_cast<std::int32_t>(columns.size()));
  if (paging_state) out += bytes(*paging_state);
  out += str("app") + str("t");
  for (const Column& c : columns) out += str(c.name) + c.type;
  out += i32(static_cast<std::int32_t>(rows.size()));
  for (const auto& row : rows)
    for (const auto& cell : row) out += bytes(cell);
  return out;
}
inline std::string void_result() { return i32(1); }
inline std::string set_keyspace_result(std::string_view ks) { return i32(3) + str(ks); }
inline std::string error_body(std::int32_t code, std::string_view message) { return i32(code) + str(message); }

}  // namespace cql_bytes

class CqlFake {
 public:
  struct Query {
    std::string text;
    std::uint16_t consistency = 0;
    std::uint8_t flags = 0;
    std::optional<std::int32_t> page_size;
    std::optional<std::string> paging_state;
  };
  struct Answer {
    std::uint8_t opcode = 0x08;  // RESULT; 0x00 for an ERROR
    std::string body;
  };
  // The answer to the n-th QUERY of the fake's life (0-based).
  using Script = std::function<Answer(const Query&, std::size_t n)>;

  explicit CqlFake(Script script, std::optional<std::pair<std::string, std::string>> credentials = std::nullopt)
      : script_(std::move(script)), credentials_(std::move(credentials)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testing_peers::loopback_address(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CqlFake() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CqlFake(const CqlFake&) = delete;
  CqlFake& operator=(const CqlFake&) = delete;

  int port() const { return port_; }
  std::string point() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Query> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::string> auth_tokens() const {
    std::lock_guard lock(mu_);
    return auth_tokens_;
  }
  int connections() const { return connections_.load(); }

 private:
  static bool read_exact(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static void send_frame(int fd, std::int16_t stream, std::uint8_t opcode, const std::string& body) {
    using namespace cql_bytes;
    const std::string frame = u8(0x84) + u8(0) + u16(static_cast<std::uint16_t>(stream)) + u8(opcode) +
                              i32(static_cast<std::int32_t>(body.size())) + body;
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  static std::uint32_t be32(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<unsigned char>(b[at + 3]);
  }
  static std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
  }

  static Query parse_query(const std::string& body) {
    Query q;
    const std::uint32_t n = be32(body, 0);
    q.text = body.substr(4, n);
    std::size_t at = 4 + n;
    q.consistency = be16(body, at);
    q.flags = static_cast<std::uint8_t>(body[at + 2]);
    at += 3;
    if (q.flags & 0x04) {
      q.page_size = static_cast<std::int32_t>(be32(body, at));
      at += 4;
    }
    if (q.flags & 0x08) {
      const std::uint32_t len = be32(body, at);
      q.paging_state = body.substr(at + 4, len);
    }
    return q;
  }

  void serve() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        client_ = c;
      }
      connections_.fetch_add(1);
      serve_connection(c);
      {
        std::lock_guard lock(mu_);
        client_ = -1;
      }
      ::close(c);
    }
  }

  void serve_connection(int c) {
    using namespace cql_bytes;
    std::string head, body;
    while (read_exact(c, head, 9)) {
      const auto stream = static_cast<std::int16_t>(be16(head, 2));
      const auto opcode = static_cast<std::uint8_t>(head[4]);
      if (!read_exact(c, body, be32(head, 5))) return;
      if (opcode == 0x01) {  // STARTUP
        if (credentials_)
          send_frame(c, stream, 0x03, str("org.apache.cassandra.auth.PasswordAuthenticator"));
        else
          send_frame(c, stream, 0x02, "");
      } else if (opcode == 0x0F) {  // AUTH_RESPONSE
        const std::string token = body.substr(4, be32(body, 0));
        {
          std::lock_guard lock(mu_);
          auth_tokens_.push_back(token);
        }
        const std::string expected =
            std::string(1, '\0') + credentials_->first + std::string(1, '\0') + credentials_->second;
        if (token == expected)
          send_frame(c, stream, 0x10, bytes(std::nullopt));
        else
          send_frame(c, stream, 0x00, error_body(0x0100, "Provided username and/or password are incorrect"));
      } else if (opcode == 0x07) {  // QUERY
        Query q = parse_query(body);
        std::size_t n = 0;
        {
          std::lock_guard lock(mu_);
          n = queries_.size();
          queries_.push_back(q);
        }
        Answer a = script_(q, n);
        send_frame(c, stream, a.opcode, a.body);
      } else {
        send_frame(c, stream, 0x00, error_body(0x000A, "the fake does not know this opcode"));
      }
    }
  }

  Script script_;
  std::optional<std::pair<std::string, std::string>> credentials_;
  int fd_ = -1;
  int port_ = 0;
  int client_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Query> queries_;
  std::vector<std::string> auth_tokens_;
  std::thread thread_;
};

// Every QUERY answered with a Void result (an INSERT's answer).
inline CqlFake::Answer cql_void_answer(const CqlFake::Query&, std::size_t) { return {0x08, cql_bytes::void_result()}; }

}  // namespace sorbel::testing_support
