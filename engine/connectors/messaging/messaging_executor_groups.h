#pragma once
// The family binds its executors group by group, each group in the file that owns its
// connectors, so that a group's executors are named in one place beside their code.

namespace sorbel {

void bind_kafka_executors();          // snk.kafka, src.kafka (and the Redpanda ids)
void bind_broker_executors();         // snk.nats, src.nats, snk.rabbit, src.rabbit
void bind_socket_executors();         // snk.websocket, src.websocket, src.webhook, src.clipboard
void bind_mail_executors();           // src.email, snk.email
void bind_cloud_stream_executors();   // snk.pubsub, src.pubsub, src.kinesis

}  // namespace sorbel
