// librabbitmq behind the RabbitMQ bridge. Every wait has an end: the connect under the
// caller's deadline, each RPC under the channel's time-out, a confirmation under its own.

#include "rabbitmq_bridge.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <chrono>
#include <set>
#include <vector>

namespace sorbel {

struct RabbitConnHandle {
  amqp_connection_state_t state = nullptr;
  bool logged_in = false;
  bool channel_open = false;
  std::uint64_t last_tag = 0;           // the delivery tag of the latest publish
  std::set<std::uint64_t> unanswered;  // published, neither acknowledged nor refused yet
};

namespace {

constexpr amqp_channel_t kRabbitChannel = 1;

timeval rabbit_timeval_ms(std::int64_t ms) {
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

amqp_bytes_t rabbit_bytes(const std::string& text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());
  return bytes;
}

std::string rabbit_text(amqp_bytes_t bytes) {
  return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

std::string rabbit_status_text(int status) {
  std::string text = amqp_error_string2(status);
  return text;
}

// The description of an RPC's failure: the library's status, or the broker's close reason.
std::string rabbit_reply_text(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return rabbit_status_text(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return "server connection error " + std::to_string(close->reply_code) + ": " + rabbit_text(close->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return "server channel error " + std::to_string(close->reply_code) + ": " + rabbit_text(close->reply_text);
      }
      return "unexpected server method " + std::to_string(reply.reply.id);
  }
  return "unknown AMQP failure";
}

void rabbit_add_trust_roots(amqp_socket_t* socket, const std::string& pem) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (ctx == nullptr) return;
  if (pem.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
}

RabbitConnectOutcome rabbit_bridge_connect(const std::string& uri, std::int64_t timeout_ms,
                                           const std::string& trust_roots_pem, RabbitConnHandle** out,
                                           std::string* why) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };
  std::vector<char> buffer(uri.begin(), uri.end());
  buffer.push_back('\0');
  amqp_connection_info info{};
  int parsed = amqp_parse_url(buffer.data(), &info);
  if (parsed != AMQP_STATUS_OK) {
    *why = rabbit_status_text(parsed);
    return RabbitConnectOutcome::Failed;
  }
  auto* handle = new RabbitConnHandle{amqp_new_connection()};
  amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(handle->state) : amqp_tcp_socket_new(handle->state);
  if (socket == nullptr) {
    *why = "could not create the connection's socket";
    amqp_destroy_connection(handle->state);
    delete handle;
    return RabbitConnectOutcome::Failed;
  }
  if (info.ssl) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    rabbit_add_trust_roots(socket, trust_roots_pem);
  }
  auto fail = [&](RabbitConnectOutcome outcome, std::string text) {
    if (outcome == RabbitConnectOutcome::Failed) *why = std::move(text);
    amqp_destroy_connection(handle->state);
    delete handle;
    return outcome;
  };
  timeval open_limit = rabbit_timeval_ms(left_ms());
  int opened = amqp_socket_open_noblock(socket, info.host, info.port, &open_limit);
  if (opened == AMQP_STATUS_TIMEOUT || left_ms() <= 0) return fail(RabbitConnectOutcome::TimedOut, {});
  if (opened != AMQP_STATUS_OK) {
    // The library keeps the socket's own reason to itself; the address tells the person what
    // was tried.
    return fail(RabbitConnectOutcome::Failed,
                rabbit_status_text(opened) + " (" + info.host + ":" + std::to_string(info.port) + ")");
  }
  timeval handshake_limit = rabbit_timeval_ms(left_ms());
  amqp_set_handshake_timeout(handle->state, &handshake_limit);
  amqp_rpc_reply_t login = amqp_login(handle->state, info.vhost, AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
                                      0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && login.library_error == AMQP_STATUS_TIMEOUT)
    return fail(RabbitConnectOutcome::TimedOut, {});
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return fail(RabbitConnectOutcome::Failed, rabbit_reply_text(login));
  handle->logged_in = true;
  *out = handle;
  return RabbitConnectOutcome::Connected;
}

void rabbit_bridge_connection_free(RabbitConnHandle* handle) {
  if (handle == nullptr) return;
  if (handle->logged_in) {
    timeval limit = rabbit_timeval_ms(5000);
    amqp_set_rpc_timeout(handle->state, &limit);
    if (handle->channel_open) amqp_channel_close(handle->state, kRabbitChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(handle->state, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(handle->state);
  delete handle;
}

bool rabbit_bridge_open_channel(RabbitConnHandle* handle, std::int64_t rpc_timeout_ms, std::string* why) {
  timeval limit = rabbit_timeval_ms(rpc_timeout_ms);
  amqp_set_rpc_timeout(handle->state, &limit);
  amqp_channel_open(handle->state, kRabbitChannel);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(handle->state);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    *why = rabbit_reply_text(reply);
    return false;
  }
  handle->channel_open = true;
  return true;
}

bool rabbit_bridge_confirm_select(RabbitConnHandle* handle, std::string* why) {
  amqp_confirm_select(handle->state, kRabbitChannel);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(handle->state);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    *why = rabbit_reply_text(reply);
    return false;
  }
  return true;
}

std::uint64_t rabbit_bridge_publish(RabbitConnHandle* handle, const std::string& exchange,
                                    const std::string& routing_key, const std::string& body, bool persistent,
                                    std::string* why) {
  amqp_basic_properties_t properties{};
  properties._flags = 0;
  if (persistent) {
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = 2;
  }
  int status = amqp_basic_publish(handle->state, kRabbitChannel, rabbit_bytes(exchange), rabbit_bytes(routing_key),
                                  1, 0, &properties, rabbit_bytes(body));
  if (status != AMQP_STATUS_OK) {
    *why = rabbit_status_text(status);
    return 0;
  }
  handle->unanswered.insert(handle->unanswered.end(), ++handle->last_tag);
  return handle->last_tag;
}

// Marks the tag (and with `multiple` every earlier one) answered; the number answered now.
std::uint64_t rabbit_answer_tags(RabbitConnHandle* handle, std::uint64_t tag, bool multiple) {
  if (!multiple) return handle->unanswered.erase(tag);
  auto end = handle->unanswered.upper_bound(tag);
  const auto count = static_cast<std::uint64_t>(std::distance(handle->unanswered.begin(), end));
  handle->unanswered.erase(handle->unanswered.begin(), end);
  return count;
}

RabbitConfirmOutcome rabbit_bridge_wait_confirms(RabbitConnHandle* handle, std::int64_t timeout_ms,
                                                 RabbitConfirmTally* tally, std::string* why) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool refused = false;
  while (!handle->unanswered.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timeval limit = rabbit_timeval_ms(left);
    amqp_frame_t frame{};
    amqp_maybe_release_buffers(handle->state);
    int status = amqp_simple_wait_frame_noblock(handle->state, &frame, &limit);
    if (status == AMQP_STATUS_TIMEOUT) {
      *why = "no confirmation from the broker within " + std::to_string(timeout_ms) + "ms";
      return RabbitConfirmOutcome::Failed;
    }
    if (status != AMQP_STATUS_OK) {
      *why = rabbit_status_text(status);
      return RabbitConfirmOutcome::Failed;
    }
    // Content frames of a returned message and heartbeats carry no outcome.
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
        tally->acked += rabbit_answer_tags(handle, ack->delivery_tag, ack->multiple != 0);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
        tally->nacked += rabbit_answer_tags(handle, nack->delivery_tag, nack->multiple != 0);
        refused = true;
        break;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        // The broker acknowledges a returned message too, right after its content: the return
        // is what says it reached no queue.
        const auto* back = static_cast<const amqp_basic_return_t*>(frame.payload.method.decoded);
        if (tally->returned++ == 0) {
          tally->returned_exchange = rabbit_text(back->exchange);
          tally->returned_routing_key = rabbit_text(back->routing_key);
          tally->returned_reason = std::to_string(back->reply_code) + " " + rabbit_text(back->reply_text);
        }
        refused = true;
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
        *why = "server channel error " + std::to_string(close->reply_code) + ": " + rabbit_text(close->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(handle->state, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        handle->channel_open = false;
        return RabbitConfirmOutcome::Failed;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
        *why = "server connection error " + std::to_string(close->reply_code) + ": " + rabbit_text(close->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(handle->state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        handle->channel_open = false;
        handle->logged_in = false;
        return RabbitConfirmOutcome::Failed;
      }
      default:
        break;
    }
  }
  return refused ? RabbitConfirmOutcome::Nacked : RabbitConfirmOutcome::Acked;
}

RabbitGetOutcome rabbit_bridge_basic_get(RabbitConnHandle* handle, const std::string& queue, RabbitMessage* message,
                                         std::string* why) {
  amqp_maybe_release_buffers(handle->state);
  amqp_rpc_reply_t reply = amqp_basic_get(handle->state, kRabbitChannel, rabbit_bytes(queue), 0);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    *why = rabbit_reply_text(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) handle->channel_open = false;
    return RabbitGetOutcome::Failed;
  }
  if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return RabbitGetOutcome::Empty;
  if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) {
    *why = "unexpected answer " + std::to_string(reply.reply.id) + " to basic.get";
    return RabbitGetOutcome::Failed;
  }
  const auto* ok = static_cast<const amqp_basic_get_ok_t*>(reply.reply.decoded);
  message->exchange = rabbit_text(ok->exchange);
  message->routing_key = rabbit_text(ok->routing_key);
  message->delivery_tag = ok->delivery_tag;
  amqp_message_t content{};
  amqp_rpc_reply_t read = amqp_read_message(handle->state, kRabbitChannel, &content, 0);
  if (read.reply_type != AMQP_RESPONSE_NORMAL) {
    *why = rabbit_reply_text(read);
    return RabbitGetOutcome::Failed;
  }
  message->body = rabbit_text(content.body);
  amqp_destroy_message(&content);
  return RabbitGetOutcome::Message;
}

bool rabbit_bridge_basic_ack(RabbitConnHandle* handle, std::uint64_t delivery_tag, std::string* why) {
  int status = amqp_basic_ack(handle->state, kRabbitChannel, delivery_tag, 0);
  if (status != AMQP_STATUS_OK) {
    *why = rabbit_status_text(status);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_rabbitmq() {
  static const sorbel::RabbitBridge table{
      &sorbel::rabbit_bridge_connect,     &sorbel::rabbit_bridge_connection_free, &sorbel::rabbit_bridge_open_channel,
      &sorbel::rabbit_bridge_confirm_select, &sorbel::rabbit_bridge_publish,   &sorbel::rabbit_bridge_wait_confirms,
      &sorbel::rabbit_bridge_basic_get,   &sorbel::rabbit_bridge_basic_ack};
  return &table;
}
