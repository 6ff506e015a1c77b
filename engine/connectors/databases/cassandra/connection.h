#pragma once
// One CQL native-protocol (version 4) connection to a Cassandra or ScyllaDB node, over
// Boost.Asio on a single-threaded runtime that the stage owns. The session connects to the
// first contact point that answers, logs in with PasswordAuthenticator when the server asks
// for it, and runs one statement at a time, waiting for its answer. Every wait is bounded:
// resolving, connecting and the login share the connect limit, each request has its own.
//
// The connection is plain TCP: this client has no TLS, so a login crosses the network
// unencrypted. Errors are texts for the stage to prefix ("connect: {}", "query: {}"); none
// carries the password.
//
// Not thread-safe: a runtime and its sessions are used by one thread at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/databases/cassandra/wire.h"

namespace sorbel {

struct CqlLimits {
  std::uint32_t connect_ms = 30'000;  // resolve, TCP connect and the STARTUP/login exchange
  std::uint32_t request_ms = 60'000;  // from sending a request to its whole answer
};

struct CqlLogin {
  std::string user;
  std::string password;
};

// The contact points of a comma-separated text: pieces trimmed, empty ones dropped, in order.
std::vector<std::string> cql_contact_points(std::string_view text);

// How messages name a contact point: the text after its last "@", so that a login written into
// it ("user:password@host") is never repeated.
std::string cql_point_label(std::string_view point);

// "host", "host:port", "[v6 address]" or "[v6 address]:port" as host and port; the port 9042
// when none is given. Error for an empty host, an unclosed bracket, a port that is not a number
// from 1 to 65535, or an "@" (a login belongs in the user and password settings).
struct CqlHostPort {
  std::string host;
  std::uint16_t port = 9042;
};
std::expected<CqlHostPort, std::string> cql_host_port(std::string_view point);

// The single-threaded IO runtime the sessions of one stage run on.
class CqlRuntime {
 public:
  // Error: the runtime's cause, when the system refuses its event queue.
  static std::expected<CqlRuntime, std::string> create();
  CqlRuntime(CqlRuntime&&) noexcept;
  CqlRuntime& operator=(CqlRuntime&&) noexcept;
  ~CqlRuntime();

 private:
  friend class CqlSession;
  struct Impl;
  explicit CqlRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class CqlSession {
 public:
  // Connects to the contact points in order and keeps the first that completes the STARTUP
  // exchange. A server that asks for a login gets `login` (refused without one); a refused
  // login ends the attempt at once, since every node of a cluster shares its users. Errors:
  // "no contact points", "{point}: {reason}" for a single point, or "no contact point answered
  // ({point}: {reason}; ...)"; "{point} refused the login of user '{user}': {server error}";
  // "{point} asks for a login ({authenticator}) and no user and password are set".
  static std::expected<CqlSession, std::string> open(CqlRuntime& runtime, std::span<const std::string> contact_points,
                                                     const std::optional<CqlLogin>& login, const CqlLimits& limits);
  CqlSession(CqlSession&&) noexcept;
  CqlSession& operator=(CqlSession&&) noexcept;
  ~CqlSession();  // closes the connection

  // The contact point the session is connected to, as cql_point_label names it.
  const std::string& peer() const;

  // Runs one statement and returns its RESULT. Errors: the server's ERROR text
  // (cql_read_error), a frame that cannot be read, or "no answer within {} ms" (the connection
  // is closed then, and the session is unusable).
  std::expected<CqlResult, std::string> query(std::string_view statement, const CqlQueryOptions& options);

 private:
  struct Impl;
  explicit CqlSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorbel
