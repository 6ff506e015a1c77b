#pragma once
// The Redis client bridge (hiredis): one blocking TCP connection that writes batches of
// commands, already encoded in the Redis protocol, and reads their replies. Standard types
// only; the connection is the bridge's and is released by its own free function. Failure
// descriptions are the client's own texts, or ours for a time limit or a size cap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sorbel {

struct RedisConnHandle;

enum class RedisReplyKind : int { Status, Error, Integer, Nil, String, Array };

struct RedisReply {
  RedisReplyKind kind = RedisReplyKind::Nil;
  std::string text;  // Status, Error and String replies; an Integer's digits
  std::vector<RedisReply> elements;  // Array replies
};

// What one read of replies asks for.
struct RedisReceiveRequest {
  std::size_t count = 0;  // replies to read
  // Reading them all ends by then (milliseconds from the call).
  std::int64_t time_limit_ms = 30000;
  // No reply may grow beyond this many bytes in the client's read buffer.
  std::size_t max_reply_bytes = 0;
  // True: every reply is handed back. False: none is kept; error replies are only counted (the
  // first one's text kept), so that a batch of writes costs no reply objects.
  bool keep_replies = true;
};

struct RedisExchangeResult {
  std::vector<RedisReply> replies;  // with keep_replies
  std::size_t error_replies = 0;    // without keep_replies
  std::string first_error;          // the first error reply's text, without keep_replies
};

struct RedisBridge {
  // A connection to `host`:`port` (a name or an address, IPv6 without brackets), or null with
  // `why` set. The connect waits at most `connect_timeout_ms`.
  RedisConnHandle* (*connect)(const std::string& host, int port, std::int64_t connect_timeout_ms, std::string* why);
  void (*connection_free)(RedisConnHandle* connection);
  // Writes `commands` (commands in the Redis protocol, back to back) whole, within
  // `time_limit_ms`. Their replies are read by `receive`, so that a caller may send the next
  // batch before reading the replies of the one before. False, with `why` set, when the write
  // failed; the connection is then unusable.
  bool (*send)(RedisConnHandle* connection, const std::string& commands, std::int64_t time_limit_ms, std::string* why);
  // Reads the next `count` replies, in order. False, with `why` set, when the read failed
  // (connection, protocol, time limit, size cap); the connection is then unusable. Error
  // replies are not failures of the read.
  bool (*receive)(RedisConnHandle* connection, const RedisReceiveRequest& request, RedisExchangeResult* result,
                  std::string* why);
};

}  // namespace sorbel
