#pragma once
// The NATS client bridge (libnats): plain subject messaging only, connect, publish, flush and a
// synchronous subscription, loaded by the first NATS stage of a process. Standard types only;
// every handle is the bridge's and is released by its own free function on every path. Failure
// descriptions are the client's own texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct NatsConnHandle;
struct NatsSubHandle;

// What waiting on a subscription gave.
enum class NatsWaitOutcome : int { Message, TimedOut, Ended, Failed };

struct NatsConnectOptions {
  std::vector<std::string> servers;  // tried in this order
  std::int64_t per_server_timeout_ms = 2000;
  // PEM roots used when a server URL asks for TLS ("tls://"); empty: the client's defaults.
  std::string trust_roots_pem;
  // When not empty, the host name the server certificate must carry.
  std::string expected_hostname;
};

struct NatsBridge {
  // A connection, or null with `why` set. The connection never reconnects on its own: a lost
  // connection fails what is under way instead of silently dropping what was in flight.
  NatsConnHandle* (*connect)(const NatsConnectOptions& options, std::string* why);
  void (*connection_free)(NatsConnHandle* connection);
  // The largest payload the server announced, in bytes.
  std::int64_t (*max_payload)(NatsConnHandle* connection);
  // Queues one message without waiting for the server.
  bool (*publish)(NatsConnHandle* connection, const std::string& subject, std::string_view payload,
                  std::string* why);
  // Waits until the server has everything queued so far, at most `timeout_ms`. May run on one
  // thread while another publishes on the same connection: what was queued before the call is
  // then what it proves.
  bool (*flush)(NatsConnHandle* connection, std::int64_t timeout_ms, std::string* why);
  // A synchronous subscription holding at most `pending_limit` undelivered messages (further
  // ones are dropped by the client), or null with `why` set.
  NatsSubHandle* (*subscribe)(NatsConnHandle* connection, const std::string& subject, int pending_limit,
                              std::string* why);
  void (*subscription_free)(NatsSubHandle* subscription);
  // Waits at most `timeout_ms` for the next message; on Message fills subject and payload, on
  // Failed fills `why`.
  NatsWaitOutcome (*next_message)(NatsSubHandle* subscription, std::int64_t timeout_ms, std::string* subject,
                                  std::string* payload, std::string* why);
  // Sets the client library up (its threads, its TLS library), which the first connect does
  // otherwise; contacts no server. For a stage that connects later.
  void (*prepare)();
  // publish for `count` messages to one subject, taken from `text` one after the other: message
  // i ends at ends[i] and begins where message i - 1 ended (the first at 0). The number queued;
  // fewer than `count` when one failed, with `why` set.
  std::size_t (*publish_many)(NatsConnHandle* connection, const std::string& subject, const char* text,
                              const std::size_t* ends, std::size_t count, std::string* why);
};

}  // namespace sorbel
