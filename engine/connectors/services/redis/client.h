#pragma once
// What the Redis stages share: the connection string, commands in the Redis protocol, and one
// blocking connection (the "redis" bridge over hiredis) that sends batches of commands and
// reads their replies. hiredis 0.14 reads no URL and speaks no TLS, so the address is read here and a
// rediss:// address is refused rather than sent in the clear.
//
// The password of an address never appears in a result or an error text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/services/redis/redis_bridge/redis_bridge.h"

namespace sorbel {

// A server address as a connection string gives it.
struct RedisAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  int port = 6379;
  std::uint64_t database = 0;
  std::string user;                    // empty: the server's default user
  std::optional<std::string> password;  // absent: no AUTH

  bool operator==(const RedisAddress&) const = default;
};

// Reads "redis://[user:password@]host[:port][/database]": the scheme in any case; user and
// password percent-decoded ("p%40ss" is "p@ss"), the user optional (":password@" signs in as the
// default user); the port 1 to 65535, 6379 when absent; the database a decimal number, 0 when
// absent. Refused, with a text that never quotes the address: another scheme (rediss://
// explicitly: TLS is not available), an empty host, a bad port or database, a query or
// fragment, a user without a password.
std::expected<RedisAddress, std::string> parse_redis_url(std::string_view url);

// Commands of one exchange, encoded back to back in the Redis protocol (arrays of bulk
// strings, so keys and values are sent byte for byte).
struct RedisBatch {
  std::string commands;
  std::size_t count = 0;

  void add(std::initializer_list<std::string_view> args);
  void clear() {
    commands.clear();
    count = 0;
  }
};

// How long a connection may wait. Every wait is bounded: the connect by `connect_ms`, and each
// write of a batch and each read of a batch's replies by `command_ms`.
struct RedisTimeouts {
  std::int64_t connect_ms = 10000;
  std::int64_t command_ms = 60000;
};

// No single reply is read past this size: Redis itself keeps no string above 512 MiB, so
// anything larger is not a Redis answer.
inline constexpr std::size_t kRedisMaxReplyBytes = (std::size_t{512} << 20) + 4096;

// One connection. Not thread-safe; used by one stage on its thread. A batch's replies are read
// after it was sent, and a caller may send the next batch first, so that the server always has
// work queued while the caller reads and builds.
class RedisLink {
 public:
  virtual ~RedisLink() = default;
  // Writes the batch's commands whole. The error text of a failed write; the link is unusable
  // after one.
  virtual std::expected<void, std::string> send(const RedisBatch& batch) = 0;
  // Reads the next `count` replies. `keep_replies` false: replies are only counted for errors
  // (RedisExchangeResult). The error text of a failed read (connection lost, time limit,
  // protocol); the link is unusable after one.
  virtual std::expected<RedisExchangeResult, std::string> receive(std::size_t count, bool keep_replies) = 0;

  // send, then receive the batch's replies: one exchange.
  std::expected<RedisExchangeResult, std::string> exchange(const RedisBatch& batch, bool keep_replies) {
    if (auto sent = send(batch); !sent) return std::unexpected(std::move(sent.error()));
    return receive(batch.count, keep_replies);
  }
};

// Why a connection could not be opened: `at_connect` false for what precedes any network
// traffic (the address, the client library), true for the connection itself (TCP, the
// workspace policy, AUTH, SELECT).
struct RedisOpenFailure {
  bool at_connect = false;
  std::string text;
};

// Reads the address, applies the workspace's network allow-list, connects, signs in with AUTH
// when the address has a password and selects its database when it is not 0.
std::expected<std::unique_ptr<RedisLink>, RedisOpenFailure> open_redis_link(std::string_view url,
                                                                            const RedisTimeouts& timeouts);

// `text` with every occurrence of `secret` (when not empty) replaced by "***": for error texts a
// server may build from the arguments it was sent.
std::string redis_masked(std::string text, const std::optional<std::string>& secret);

}  // namespace sorbel
