// The benchmark's librabbitmq publisher: every line of a file (without its line feed) as one
// persistent message to amq.fanout (routing key "bench"), in publisher-confirm mode, waiting
// for the confirmations after every 500 messages (and after the last). The peer of a sink that
// confirms in batches of 500. First it declares the queue both of them publish into, bound to
// amq.fanout: "bench_q", not durable, holding at most 1000 messages (older ones dropped), so
// that the queue's growth weighs on neither.
//
//   rabbit_confirm_publisher <port> <lines-file>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr std::uint64_t kConfirmEvery = 500;

// Reads frames until every tag up to `last` is acknowledged; false on a nack or a failure.
bool await_confirms(amqp_connection_state_t conn, std::uint64_t last, std::uint64_t& acked_through) {
  while (acked_through < last) {
    amqp_frame_t frame;
    timeval limit{60, 0};
    amqp_maybe_release_buffers(conn);
    if (amqp_simple_wait_frame_noblock(conn, &frame, &limit) != AMQP_STATUS_OK) return false;
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
    if (frame.payload.method.id != AMQP_BASIC_ACK_METHOD) continue;
    const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
    // The broker acknowledges in tag order here (one queue): a single ack moves the mark too.
    acked_through = ack->delivery_tag;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <lines-file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (!in || amqp_socket_open(socket, "127.0.0.1", std::atoi(argv[1])) != AMQP_STATUS_OK) return 1;
  if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
      AMQP_RESPONSE_NORMAL)
    return 1;
  amqp_channel_open(conn, 1);
  amqp_table_entry_t limit_entry;
  limit_entry.key = amqp_cstring_bytes("x-max-length");
  limit_entry.value.kind = AMQP_FIELD_KIND_I32;
  limit_entry.value.value.i32 = 1000;
  amqp_table_t limit{1, &limit_entry};
  amqp_queue_declare(conn, 1, amqp_cstring_bytes("bench_q"), 0, 0, 0, 0, limit);
  amqp_queue_bind(conn, 1, amqp_cstring_bytes("bench_q"), amqp_cstring_bytes("amq.fanout"), amqp_cstring_bytes("bench"),
                  amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return 1;
  amqp_confirm_select(conn, 1);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) return 1;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.delivery_mode = 2;
  std::uint64_t sent = 0, acked = 0;
  for (std::string line; std::getline(in, line);) {
    amqp_bytes_t body{line.size(), line.data()};
    if (amqp_basic_publish(conn, 1, amqp_cstring_bytes("amq.fanout"), amqp_cstring_bytes("bench"), 0, 0, &props, body) !=
        AMQP_STATUS_OK)
      return 1;
    if (++sent % kConfirmEvery == 0 && !await_confirms(conn, sent, acked)) return 1;
  }
  if (!await_confirms(conn, sent, acked)) return 1;
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  std::printf("%llu\n", static_cast<unsigned long long>(sent));
  return 0;
}
