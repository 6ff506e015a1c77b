#pragma once
// The RabbitMQ (AMQP 0-9-1) stages: snk.rabbit publishes every upstream row as one persistent
// message and counts it only once the broker confirmed it; src.rabbit pulls messages one by one
// with basic.get for a bounded time and count, lands them, and acknowledges them only once the
// whole run has succeeded, so that a run that fails (or a runner that dies) leaves every message
// to the next run. The
// client (librabbitmq) is reached through the "rabbitmq" bridge.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/messaging/rabbitmq_bridge/rabbitmq_bridge.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

struct NativeCall;

// How long a connect (network connection and AMQP handshake together) may take.
inline constexpr std::chrono::seconds kRabbitConnectLimit{30};

struct RabbitSinkSettings {
  std::string relation;  // the upstream relation
  std::string url;       // amqp://user:password@host:port/vhost
  std::string exchange;  // empty: the broker's default exchange
  std::string routing_key;
  std::uint64_t batch_size = 500;
};

struct RabbitSourceSettings {
  std::string relation;  // the relation the rows land in
  std::string url;
  std::string queue;
  std::uint64_t max_messages = 1000;
  std::uint64_t timeout_ms = 5000;
};

// The records the node compiler writes ({"relation", "url", "exchange", "routing_key",
// "batch_size"} and {"node_id", "url", "queue", "max_messages", "timeout_ms"}).
RabbitSinkSettings rabbit_sink_settings_from_json(const Json& settings);
RabbitSourceSettings rabbit_source_settings_from_json(const Json& settings);

// An open AMQP connection; closing it (on destruction) closes its channel, so that deliveries
// not acknowledged go back to their queues.
class RabbitConnection {
 public:
  RabbitConnection(const RabbitBridge* client, RabbitConnHandle* handle) : client_(client), handle_(handle) {}
  RabbitConnection(RabbitConnection&& other) noexcept : client_(other.client_), handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  RabbitConnection& operator=(RabbitConnection&&) = delete;
  RabbitConnection(const RabbitConnection&) = delete;
  ~RabbitConnection() {
    if (handle_ != nullptr) client_->connection_free(handle_);
  }
  const RabbitBridge& client() const { return *client_; }
  RabbitConnHandle* handle() const { return handle_; }

 private:
  const RabbitBridge* client_;
  RabbitConnHandle* handle_;
};

// Connects to the broker of `uri` within `limit`. Error texts: "connect: the broker accepted the
// connection but did not answer within {}ms" (the limit in whole milliseconds) when the limit
// passes first, whichever part was slow; "connect: {}" with the client's description otherwise.
std::expected<RabbitConnection, std::string> amqp_connect_with_timeout(const std::string& uri,
                                                                       std::chrono::nanoseconds limit);

// Publishes every row as a persistent, mandatory message, a batch of `batch_size` at a time, and
// waits for the batch's confirmations before the next; the cancel flag is read before each
// batch. The count of confirmed messages, or the error text ("connect: ", "channel: ", "enable
// publisher confirms: ", "publish: ", "publish confirm: ", "broker nacked a published message",
// "cancelled"; "publish: no queue is bound to ..." for a message the broker returned as
// unroutable), followed by how many rows were delivered before it when some were. A stop gives
// the count of messages confirmed by then in `stopped_after` when it is given.
std::expected<std::uint64_t, std::string> rabbit_publish_rows(const RabbitSinkSettings& settings,
                                                              const std::vector<JsonValue>& rows,
                                                              std::shared_ptr<std::atomic<bool>> cancel,
                                                              std::uint64_t* stopped_after = nullptr);

// Pulls up to `max_messages` messages within `timeout_ms` and lands them as rows {payload,
// routing_key, exchange, delivery_tag} into the relation (through the DuckDB program of `ctx`).
// The acknowledgements wait for the end of the run (leave_for_run_end): the open connection is
// handed to the run entry, which acknowledges the messages one by one after a run that
// succeeded and otherwise closes it, so that the broker puts them back (a failed
// acknowledgement is left to the broker, which delivers the message again later). The count, or
// the error text ("connect: ", "channel: ", "basic_get: ", "materialize: ", "cancelled"); on
// every error nothing is acknowledged.
std::expected<std::uint64_t, std::string> rabbit_get_rows(const RabbitSourceSettings& settings,
                                                          const EngineContext& ctx, const std::string& database,
                                                          std::shared_ptr<std::atomic<bool>> cancel);

// The executors of snk.rabbit and src.rabbit.
Result<std::string> run_rabbit_sink(const NativeCall& call);
Result<std::string> run_rabbit_source(const NativeCall& call);

}  // namespace sorbel
