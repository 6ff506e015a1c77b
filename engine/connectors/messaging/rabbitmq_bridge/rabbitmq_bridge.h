#pragma once
// The AMQP 0-9-1 client bridge (librabbitmq): connect under a deadline, one channel, publisher
// confirms, basic.publish, basic.get and basic.ack, loaded by the first RabbitMQ stage of a
// process. Standard types only; the connection handle is the bridge's and is released by its
// free function on every path. Failure descriptions are the client's or the broker's own texts.

#include <cstdint>
#include <string>

namespace sorbel {

struct RabbitConnHandle;

enum class RabbitConnectOutcome : int { Connected, TimedOut, Failed };
enum class RabbitConfirmOutcome : int { Acked, Nacked, Failed };
enum class RabbitGetOutcome : int { Message, Empty, Failed };

struct RabbitMessage {
  std::string body;
  std::string exchange;
  std::string routing_key;
  std::uint64_t delivery_tag = 0;
};

// What the broker answered while the publisher waited for its confirmations.
struct RabbitConfirmTally {
  std::uint64_t acked = 0;     // messages confirmed so far on the channel, returned ones included
  std::uint64_t nacked = 0;    // messages refused so far
  std::uint64_t returned = 0;  // messages returned as unroutable so far (the broker confirms them too)
  // The first message the broker returned as unroutable (a mandatory publish no queue took):
  // its exchange, routing key and the broker's reason ("312 NO_ROUTE").
  std::string returned_exchange, returned_routing_key, returned_reason;
};

struct RabbitBridge {
  // Parses `uri` (amqp:// or amqps://, the client's defaults for what it leaves out), opens the
  // network connection and completes the AMQP handshake, all within `timeout_ms`. amqps verifies
  // the broker's certificate and host name against `trust_roots_pem` (PEM; empty: the client's
  // defaults). Connected: *out holds the connection. TimedOut: nothing else is set. Failed:
  // `why` holds the description.
  RabbitConnectOutcome (*connect)(const std::string& uri, std::int64_t timeout_ms,
                                  const std::string& trust_roots_pem, RabbitConnHandle** out, std::string* why);
  // Closes the channel (unacknowledged deliveries go back to their queues) and the connection,
  // each answer awaited at most a few seconds, and frees everything.
  void (*connection_free)(RabbitConnHandle* connection);
  // Opens the one channel the stage uses. Every later call waits at most `rpc_timeout_ms` for
  // the broker's answer.
  bool (*open_channel)(RabbitConnHandle* connection, std::int64_t rpc_timeout_ms, std::string* why);
  bool (*confirm_select)(RabbitConnHandle* connection, std::string* why);
  // basic.publish with the mandatory flag (a message no queue takes comes back as basic.return),
  // not immediate; `persistent` sets delivery mode 2 and no other property is sent. Under
  // confirm mode each publish takes the channel's next delivery tag (1, 2, ...); the result is
  // that tag, 0 on failure.
  std::uint64_t (*publish)(RabbitConnHandle* connection, const std::string& exchange, const std::string& routing_key,
                           const std::string& body, bool persistent, std::string* why);
  // Reads the broker's answers until every message published so far has been acknowledged or
  // refused, for at most `timeout_ms` in all, adding them to `tally` (returns included). Acked:
  // all answered and none refused or returned; Nacked: all answered, some refused or returned;
  // Failed: the wait ended first (`why` says why).
  RabbitConfirmOutcome (*wait_confirms)(RabbitConnHandle* connection, std::int64_t timeout_ms,
                                        RabbitConfirmTally* tally, std::string* why);
  // basic.get with automatic acknowledgement off.
  RabbitGetOutcome (*basic_get)(RabbitConnHandle* connection, const std::string& queue, RabbitMessage* message,
                                std::string* why);
  // basic.ack of one delivery tag (multiple off).
  bool (*basic_ack)(RabbitConnHandle* connection, std::uint64_t delivery_tag, std::string* why);
};

}  // namespace sorbel
