// librdkafka behind the bridge table of kafka_bridge.h. The producer waits for the delivery
// report of every record of a batch before the call returns; the consumer is the library's
// simple partition consumer, started at the offset the caller asks for, with no group, no
// offset store and no commits.

#include "kafka_bridge.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>

namespace sorbel {
namespace {

struct KafkaClient {
  rd_kafka_t* rk = nullptr;
  bool producer = false;
  // The last error the client reported from its own threads (broker down, authentication),
  // kept to explain a metadata request that timed out.
  std::mutex mu;
  std::string last_error;
  // The one topic handle (a stage reads or writes one topic).
  rd_kafka_topic_t* rkt = nullptr;
  std::string topic;
  // Consumer: where the started partition consumer stands.
  bool started = false;
  std::int32_t started_partition = 0;
  std::int64_t next_expected = -1;
  // Producer: the records handed to the client and their delivery outcomes so far (reports are
  // served on the caller's thread, inside rd_kafka_flush / rd_kafka_poll).
  std::size_t queued = 0;
  std::size_t delivered = 0;
  std::size_t failed = 0;
  std::string first_failure;

  std::string last_error_text() {
    std::lock_guard lock(mu);
    return last_error;
  }
};

void kafka_bridge_note_error(KafkaClient* client, std::string text) {
  if (client == nullptr) return;
  std::lock_guard lock(client->mu);
  client->last_error = std::move(text);
}

void kafka_bridge_error_cb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  std::string text = reason ? reason : rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err));
  kafka_bridge_note_error(static_cast<KafkaClient*>(opaque), std::move(text));
}

// The library logs to standard error by default; its warnings and errors are kept instead, to
// complete the error text of a step that fails.
void kafka_bridge_log_cb(const rd_kafka_t* rk, int level, const char*, const char* buf) {
  if (level > 4 || rk == nullptr) return;
  kafka_bridge_note_error(static_cast<KafkaClient*>(rd_kafka_opaque(rk)), buf ? buf : "");
}

void kafka_bridge_delivery_cb(rd_kafka_t*, const rd_kafka_message_t* msg, void* opaque) {
  auto* client = static_cast<KafkaClient*>(opaque);
  if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++client->delivered;
  } else {
    if (client->failed++ == 0) client->first_failure = rd_kafka_err2str(msg->err);
  }
}

bool kafka_bridge_secret_key(const std::string& key) {
  return key.find("password") != std::string::npos || key.find("secret") != std::string::npos;
}

std::string with_last_error(KafkaClient* client, std::string text) {
  std::string last = client->last_error_text();
  if (!last.empty() && last != text) text += " (" + last + ")";
  return text;
}

void destroy_client(KafkaClient* client) {
  if (client == nullptr) return;
  if (client->rk != nullptr) {
    if (client->started && client->rkt != nullptr) rd_kafka_consume_stop(client->rkt, client->started_partition);
    if (client->producer) {
      // Records of a failed batch still queued would hold rd_kafka_destroy until their
      // message time-out: drop them, they were never acknowledged.
      rd_kafka_purge(client->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      rd_kafka_poll(client->rk, 0);
    }
    if (client->rkt != nullptr) rd_kafka_topic_destroy(client->rkt);
    rd_kafka_destroy_flags(client->rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
  delete client;
}

void* kafka_bridge_open(bool producer, const KafkaConfigPairs& config, std::string& error) {
  auto* client = new KafkaClient;
  client->producer = producer;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [key, value] : config) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      // The library's text may quote the value; a credential's value is never shown.
      error = kafka_bridge_secret_key(key) ? "invalid value for " + key : std::string(errstr);
      rd_kafka_conf_destroy(conf);
      delete client;
      return nullptr;
    }
  }
  rd_kafka_conf_set_opaque(conf, client);
  rd_kafka_conf_set_error_cb(conf, kafka_bridge_error_cb);
  rd_kafka_conf_set_log_cb(conf, kafka_bridge_log_cb);
  if (producer) rd_kafka_conf_set_dr_msg_cb(conf, kafka_bridge_delivery_cb);
  client->rk = rd_kafka_new(producer ? RD_KAFKA_PRODUCER : RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (client->rk == nullptr) {
    error = errstr;
    rd_kafka_conf_destroy(conf);
    delete client;
    return nullptr;
  }
  return client;
}

std::string kafka_bridge_await_metadata(void* handle, int timeout_ms) {
  auto* client = static_cast<KafkaClient*>(handle);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(client->rk, 0, nullptr, &md, timeout_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return with_last_error(client, rd_kafka_err2str(err));
  rd_kafka_metadata_destroy(md);
  return {};
}

void* kafka_bridge_connect(bool producer, const KafkaConfigPairs& config, int timeout_ms, std::string& error) {
  void* client = kafka_bridge_open(producer, config, error);
  if (client == nullptr) return nullptr;
  error = kafka_bridge_await_metadata(client, timeout_ms);
  if (!error.empty()) {
    destroy_client(static_cast<KafkaClient*>(client));
    return nullptr;
  }
  return client;
}

rd_kafka_topic_t* topic_handle(KafkaClient* client, const std::string& topic) {
  if (client->rkt != nullptr && client->topic == topic) return client->rkt;
  if (client->rkt != nullptr) {
    if (client->started) rd_kafka_consume_stop(client->rkt, client->started_partition);
    client->started = false;
    rd_kafka_topic_destroy(client->rkt);
  }
  client->rkt = rd_kafka_topic_new(client->rk, topic.c_str(), nullptr);
  client->topic = topic;
  return client->rkt;
}

std::string kafka_bridge_await_partition(void* handle, const std::string& topic, std::int32_t partition,
                                         int timeout_ms) {
  auto* client = static_cast<KafkaClient*>(handle);
  rd_kafka_topic_t* rkt = topic_handle(client, topic);
  if (rkt == nullptr) return rd_kafka_err2str(rd_kafka_last_error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string why;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(client->rk, 0, rkt, &md, static_cast<int>(left.count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      why = rd_kafka_err2str(err);
      if (err != RD_KAFKA_RESP_ERR__TIMED_OUT && err != RD_KAFKA_RESP_ERR__TRANSPORT) return with_last_error(client, why);
    } else {
      bool known = false;
      rd_kafka_resp_err_t topic_err = RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      for (int t = 0; t < md->topic_cnt; ++t) {
        const rd_kafka_metadata_topic_t& mt = md->topics[t];
        if (topic != mt.topic) continue;
        topic_err = mt.err;
        for (int p = 0; p < mt.partition_cnt; ++p)
          if (mt.partitions[p].id == partition && mt.partitions[p].err == RD_KAFKA_RESP_ERR_NO_ERROR) known = true;
      }
      rd_kafka_metadata_destroy(md);
      if (known) return {};
      // Unknown topics and partitions, and leaders being elected, are waited out; anything else
      // (authorization, an invalid name) will not pass by waiting.
      if (topic_err != RD_KAFKA_RESP_ERR_NO_ERROR && topic_err != RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART &&
          topic_err != RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE)
        return rd_kafka_err2str(topic_err);
      why = topic_err == RD_KAFKA_RESP_ERR_NO_ERROR ? "the topic has no such partition" : rd_kafka_err2str(topic_err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "topic '" + topic + "' partition " + std::to_string(partition) + " was not available within " +
         std::to_string(timeout_ms / 1000) + " s" + (why.empty() ? "" : ": " + why);
}

std::string kafka_bridge_produce_batch(void* handle, const std::string& topic, std::int32_t partition,
                                       const std::vector<KafkaOutRecord>& records, std::int64_t timestamp_ms,
                                       int timeout_ms, bool last) {
  auto* client = static_cast<KafkaClient*>(handle);
  rd_kafka_topic_t* rkt = topic_handle(client, topic);
  if (rkt == nullptr) return rd_kafka_err2str(rd_kafka_last_error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (const KafkaOutRecord& r : records) {
    void* key_data = r.key ? const_cast<char*>(r.key->data()) : nullptr;
    const std::size_t key_size = r.key ? r.key->size() : 0;
    void* value_data = const_cast<char*>(r.value.data());
    const std::size_t value_size = r.value.size();
    for (;;) {
      rd_kafka_resp_err_t err = rd_kafka_producev(
          client->rk, RD_KAFKA_V_RKT(rkt), RD_KAFKA_V_PARTITION(partition), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(value_data, value_size), RD_KAFKA_V_KEY(key_data, key_size),
          RD_KAFKA_V_TIMESTAMP(timestamp_ms), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || std::chrono::steady_clock::now() >= deadline)
        return rd_kafka_err2str(err);
      // The queue is full: the reports that make room come while we wait.
      rd_kafka_poll(client->rk, 10);
    }
    ++client->queued;
  }
  // Serves the reports that have come, without waiting, so that a failure ends the run early.
  rd_kafka_poll(client->rk, 0);
  if (client->failed > 0) return with_last_error(client, client->first_failure);
  if (!last) return {};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  rd_kafka_resp_err_t flushed = rd_kafka_flush(client->rk, static_cast<int>(std::max<long>(left.count(), 0)));
  if (client->failed > 0) return with_last_error(client, client->first_failure);
  if (flushed != RD_KAFKA_RESP_ERR_NO_ERROR || client->delivered != client->queued)
    return with_last_error(client, "not every record was acknowledged within " + std::to_string(timeout_ms / 1000) + " s");
  return {};
}

std::string kafka_bridge_query_offset(void* handle, const std::string& topic, std::int32_t partition, bool latest,
                                      int timeout_ms, std::int64_t& offset) {
  auto* client = static_cast<KafkaClient*>(handle);
  std::int64_t low = 0, high = 0;
  rd_kafka_resp_err_t err =
      rd_kafka_query_watermark_offsets(client->rk, topic.c_str(), partition, &low, &high, timeout_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return with_last_error(client, rd_kafka_err2str(err));
  offset = latest ? high : low;
  return {};
}

// Takes one message of the partition queue into `out`; a partition-end event sets `at_end`.
std::string kafka_bridge_take(KafkaClient* client, rd_kafka_message_t* msg, std::int64_t from,
                              std::vector<KafkaInRecord>& out, std::size_t& bytes, bool& at_end) {
  std::string failure;
  if (msg->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
    at_end = true;
  } else if (msg->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    failure = rd_kafka_message_errstr(msg);
  } else if (msg->offset >= from) {
    KafkaInRecord r;
    r.offset = msg->offset;
    rd_kafka_timestamp_type_t kind;
    r.timestamp_ms = rd_kafka_message_timestamp(msg, &kind);
    if (msg->key != nullptr) r.key.emplace(static_cast<const char*>(msg->key), msg->key_len);
    if (msg->payload != nullptr) r.value.emplace(static_cast<const char*>(msg->payload), msg->len);
    bytes += msg->key_len + msg->len;
    client->next_expected = msg->offset + 1;
    at_end = false;
    out.push_back(std::move(r));
  }
  rd_kafka_message_destroy(msg);
  return failure;
}

std::string kafka_bridge_fetch(void* handle, const std::string& topic, std::int32_t partition, std::int64_t offset,
                               int wait_ms, int setup_ms, std::size_t max_records, std::size_t max_bytes,
                               std::vector<KafkaInRecord>& out, bool& at_end) {
  auto* client = static_cast<KafkaClient*>(handle);
  out.clear();
  at_end = false;
  rd_kafka_topic_t* rkt = topic_handle(client, topic);
  if (rkt == nullptr) return rd_kafka_err2str(rd_kafka_last_error());
  // The partition consumer prefetches from where it stands; it is (re)started only when the
  // caller asks for another offset than the one after the last record handed out.
  bool fresh = false;
  if (!client->started || client->started_partition != partition || client->next_expected != offset) {
    fresh = true;
    if (client->started) rd_kafka_consume_stop(rkt, client->started_partition);
    client->started = false;
    if (rd_kafka_consume_start(rkt, partition, offset) != 0) return rd_kafka_err2str(rd_kafka_last_error());
    client->started = true;
    client->started_partition = partition;
    client->next_expected = offset;
  }
  if (max_records == 0) return {};
  std::size_t bytes = 0;
  // Wait for the first record. A freshly started reader first has to find the leader and get
  // its first answer; an end-of-partition event says nothing is there yet, and from then on the
  // wait is the broker's wait for new records.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fresh ? setup_ms : wait_ms);
  while (out.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    rd_kafka_message_t* first = rd_kafka_consume(rkt, partition, static_cast<int>(left));
    if (first == nullptr) {
      rd_kafka_resp_err_t err = rd_kafka_last_error();
      if (err == RD_KAFKA_RESP_ERR__TIMED_OUT) return {};
      return rd_kafka_err2str(err);
    }
    bool reached_end = false;
    if (std::string failure = kafka_bridge_take(client, first, offset, out, bytes, reached_end); !failure.empty())
      return failure;
    if (reached_end && fresh) {
      fresh = false;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    }
  }
  std::vector<rd_kafka_message_t*> batch;
  while (out.size() < max_records && bytes < max_bytes && !at_end) {
    batch.resize(std::min<std::size_t>(max_records - out.size(), 1000));
    ssize_t n = rd_kafka_consume_batch(rkt, partition, 0, batch.data(), batch.size());
    if (n <= 0) break;
    std::string failure;
    for (ssize_t i = 0; i < n; ++i) {
      std::string f = kafka_bridge_take(client, batch[static_cast<std::size_t>(i)], offset, out, bytes, at_end);
      if (failure.empty()) failure = std::move(f);
    }
    if (!failure.empty()) return failure;
  }
  // The partition-end event comes only with the answer to a fetch at the end, which an idle
  // partition holds for the whole broker wait; the high watermark that came with the records
  // already says whether they reach the end as it stands.
  if (!at_end) {
    std::int64_t low = -1, high = -1;
    if (rd_kafka_get_watermark_offsets(client->rk, topic.c_str(), partition, &low, &high) == RD_KAFKA_RESP_ERR_NO_ERROR &&
        high >= 0 && client->next_expected >= high)
      at_end = true;
  }
  return {};
}

void kafka_bridge_close(void* handle) { destroy_client(static_cast<KafkaClient*>(handle)); }

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_kafka() {
  static const sorbel::KafkaBridge table{sorbel::kafka_bridge_connect,        sorbel::kafka_bridge_open,
                                         sorbel::kafka_bridge_await_metadata, sorbel::kafka_bridge_await_partition,
                                         sorbel::kafka_bridge_produce_batch,  sorbel::kafka_bridge_query_offset,
                                         sorbel::kafka_bridge_fetch,          sorbel::kafka_bridge_close};
  return &table;
}
