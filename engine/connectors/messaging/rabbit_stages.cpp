#include "engine/connectors/messaging/rabbit_stages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "engine/base/bridge_module.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/broker_settings_internal.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/base/url/userinfo.h"
#include "engine/context/http/agent.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/run_entry.h"

namespace sorbel {
namespace {

// Every broker answer after the connect (channel open, confirm mode, basic.get) and every
// publish confirmation is awaited at most this long.
constexpr std::int64_t kRabbitAnswerLimitMs = 30000;
constexpr std::chrono::milliseconds kRabbitEmptyPause{100};

}  // namespace

RabbitSinkSettings rabbit_sink_settings_from_json(const Json& settings) {
  RabbitSinkSettings out;
  out.relation = broker_settings::text(settings, "relation");
  out.url = broker_settings::text(settings, "url");
  out.exchange = broker_settings::text(settings, "exchange");
  out.routing_key = broker_settings::text(settings, "routing_key");
  out.batch_size = broker_settings::positive(settings, "batch_size", 500);
  return out;
}

RabbitSourceSettings rabbit_source_settings_from_json(const Json& settings) {
  RabbitSourceSettings out;
  out.relation = broker_settings::text(settings, "node_id");
  out.url = broker_settings::text(settings, "url");
  out.queue = broker_settings::text(settings, "queue");
  out.max_messages = broker_settings::positive(settings, "max_messages", 1000);
  out.timeout_ms = broker_settings::count(settings, "timeout_ms", 5000);
  return out;
}

std::expected<RabbitConnection, std::string> amqp_connect_with_timeout(const std::string& uri,
                                                                       std::chrono::nanoseconds limit) {
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  auto client = bridge_table<RabbitBridge>("rabbitmq");
  if (!client) return std::unexpected("connect: " + client.error().message());
  // Only an amqps connection needs the trust roots; reading the stores costs a few milliseconds.
  std::string roots;
  if (uri.size() >= 6 && std::equal(uri.begin(), uri.begin() + 6, "amqps:", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    roots = tls_root_store().trust_roots_pem;
  RabbitConnHandle* handle = nullptr;
  std::string why;
  switch ((*client)->connect(uri, limit_ms, roots, &handle, &why)) {
    case RabbitConnectOutcome::Connected:
      return RabbitConnection(*client, handle);
    case RabbitConnectOutcome::TimedOut:
      return std::unexpected(
          fmt::format("connect: the broker accepted the connection but did not answer within {}ms", limit_ms));
    case RabbitConnectOutcome::Failed:
      break;
  }
  return std::unexpected("connect: " + why);
}

namespace {

// Connects within the connect limit and opens the one channel a body uses.
std::expected<RabbitConnection, std::string> rabbit_open_channel(const std::string& url) {
  auto connection = amqp_connect_with_timeout(url, kRabbitConnectLimit);
  if (!connection) return std::unexpected(connection.error());
  std::string why;
  if (!connection->client().open_channel(connection->handle(), kRabbitAnswerLimitMs, &why))
    return std::unexpected("channel: " + why);
  return connection;
}

}  // namespace

namespace {

// The failure of a mandatory publish that no queue took, naming where it was sent.
std::string rabbit_unroutable_text(const RabbitConfirmTally& tally) {
  const std::string target = tally.returned_exchange.empty()
                                 ? std::string("the default exchange")
                                 : fmt::format("exchange '{}'", tally.returned_exchange);
  return fmt::format("publish: no queue is bound to {} with routing key '{}': the broker returned the message ({})",
                     target, tally.returned_routing_key, tally.returned_reason);
}

}  // namespace

std::expected<std::uint64_t, std::string> rabbit_publish_rows(const RabbitSinkSettings& settings,
                                                              const std::vector<JsonValue>& rows,
                                                              std::shared_ptr<std::atomic<bool>> cancel,
                                                              std::uint64_t* stopped_after) {
  auto connection = rabbit_open_channel(settings.url);
  if (!connection) return std::unexpected(connection.error());
  const RabbitBridge& client = connection->client();
  RabbitConnHandle* handle = connection->handle();
  std::string why;
  if (!client.confirm_select(handle, &why)) return std::unexpected("enable publisher confirms: " + why);
  // A batch is published whole, then its confirmations are awaited together; only confirmed
  // messages count as delivered.
  RabbitConfirmTally tally;
  auto failed = [&](std::string text) {
    // A returned message is confirmed too, but no queue has it.
    return std::unexpected(with_delivered_rows(std::move(text), tally.acked - std::min(tally.acked, tally.returned)));
  };
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(settings.batch_size, 1));
  for (std::size_t first = 0; first < rows.size(); first += batch) {
    if (cancel && cancel->load()) {
      if (stopped_after != nullptr) *stopped_after = tally.acked - std::min(tally.acked, tally.returned);
      return std::unexpected(std::string(kBodyCancelled));
    }
    const std::size_t last = std::min(rows.size(), first + batch);
    for (std::size_t i = first; i < last; ++i) {
      if (client.publish(handle, settings.exchange, settings.routing_key, row_json_text(rows[i]), true, &why) == 0) {
        // What the broker confirmed meanwhile is delivered all the same.
        std::string ignored;
        (void)client.wait_confirms(handle, 0, &tally, &ignored);
        return failed("publish: " + why);
      }
    }
    switch (client.wait_confirms(handle, kRabbitAnswerLimitMs, &tally, &why)) {
      case RabbitConfirmOutcome::Acked:
        break;
      case RabbitConfirmOutcome::Nacked:
        return failed(tally.returned > 0 ? rabbit_unroutable_text(tally) : std::string("broker nacked a published message"));
      case RabbitConfirmOutcome::Failed:
        return failed("publish confirm: " + why);
    }
  }
  return tally.acked;
}

std::expected<std::uint64_t, std::string> rabbit_get_rows(const RabbitSourceSettings& settings,
                                                          const EngineContext& ctx, const std::string& database,
                                                          std::shared_ptr<std::atomic<bool>> cancel) {
  auto connection = rabbit_open_channel(settings.url);
  if (!connection) return std::unexpected(connection.error());
  const RabbitBridge& client = connection->client();
  RabbitConnHandle* handle = connection->handle();
  std::string why;
  using Clock = std::chrono::steady_clock;
  const std::uint64_t window = std::min<std::uint64_t>(settings.timeout_ms, 365ULL * 24 * 3600 * 1000);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(window);
  std::vector<JsonValue> rows;
  std::vector<std::uint64_t> pending_acks;
  for (;;) {
    if (rows.size() >= settings.max_messages) break;
    if (cancel && cancel->load()) return std::unexpected(std::string(kBodyCancelled));
    if (Clock::now() >= deadline) break;
    RabbitMessage message;
    switch (client.basic_get(handle, settings.queue, &message, &why)) {
      case RabbitGetOutcome::Failed:
        return std::unexpected("basic_get: " + why);
      case RabbitGetOutcome::Empty:
        std::this_thread::sleep_for(kRabbitEmptyPause);
        continue;
      case RabbitGetOutcome::Message:
        break;
    }
    Json row = Json::object();
    row["payload"] = utf8_lossy(message.body);
    row["routing_key"] = message.routing_key;
    row["exchange"] = message.exchange;
    row["delivery_tag"] = message.delivery_tag;
    rows.emplace_back(std::move(row));
    pending_acks.push_back(message.delivery_tag);
  }
  // Landed before acknowledged: a landing that fails leaves every message unacknowledged, and
  // the broker puts them back when the channel closes.
  if (auto landed = spill_rows_untyped(ctx, database, settings.relation, rows); !landed) {
    if (landed.error().kind() == ErrorKind::Cancelled) return std::unexpected(std::string(kBodyCancelled));
    return std::unexpected("materialize: " + landed.error().display());
  }
  // Acknowledged only once the whole run has succeeded: a later stage that fails, or a runner
  // that is stopped, leaves every message on the queue for the next run. Until then the
  // connection stays open and the messages stay unacknowledged on its channel.
  const std::uint64_t landed_count = rows.size();
  leave_for_run_end(ctx, [held = std::make_shared<RabbitConnection>(std::move(*connection)),
                          tags = std::move(pending_acks)](bool run_ok) {
    if (!run_ok) return;  // closing the channel gives the messages back
    std::string ack_why;
    for (std::uint64_t tag : tags) held->client().basic_ack(held->handle(), tag, &ack_why);
  });
  return landed_count;
}

Result<std::string> run_rabbit_sink(const NativeCall& call) {
  const RabbitSinkSettings settings = rabbit_sink_settings_from_json(call.settings.get());
  TRY_ASSIGN(std::vector<JsonValue> rows, read_upstream_rows(call.ctx, call.database, settings.relation));
  if (rows.empty()) return fmt::format("rabbit: 0 rows to publish to {}", settings.routing_key);
  std::uint64_t stopped_after = 0;
  auto published = rabbit_publish_rows(settings, rows, call.ctx.cancel, &stopped_after);
  if (!published && published.error() == kBodyCancelled) note_stopped_delivery(call, stopped_after);
  if (!published) return std::unexpected(stream_body_error("rabbit sink", url_for_display(published.error())));
  return fmt::format("rabbit: published {} message(s) to {}", *published, settings.routing_key);
}

Result<std::string> run_rabbit_source(const NativeCall& call) {
  RabbitSourceSettings settings = rabbit_source_settings_from_json(call.settings.get());
  if (settings.relation.empty()) settings.relation = std::string(call.relation);
  auto landed = rabbit_get_rows(settings, call.ctx, call.database, call.ctx.cancel);
  if (!landed) return std::unexpected(stream_body_error("rabbit source", url_for_display(landed.error())));
  return fmt::format("rabbit: materialized {} message(s) into {}", *landed, settings.relation);
}

}  // namespace sorbel
