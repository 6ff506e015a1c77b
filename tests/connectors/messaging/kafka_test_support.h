#pragma once
// What the Kafka tests share: one mock cluster of librdkafka for the whole test program, a
// plain producer and consumer of our own to put records in and read them back, a loopback
// schema registry, and Avro datums written by the Avro C library.

#include <arpa/inet.h>
#include <avro.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::kafka_testing {

// The cluster lives as long as the test program: starting one per test would cost a second each.
class MockKafka {
 public:
  static MockKafka& shared() {
    static MockKafka* cluster = new MockKafka();  // never destroyed: its threads end with the program
    return *cluster;
  }

  const std::string& bootstraps() const { return bootstraps_; }

  // A topic of its own for each test, so tests never see each other's records.
  std::string new_topic(const std::string& stem, int partitions = 1) {
    std::string name = stem + "-" + std::to_string(++topics_);
    if (rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR)
      throw std::runtime_error("mock topic " + name);
    return name;
  }

 private:
  MockKafka() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
  std::atomic<int> topics_{0};
};

struct TestRecord {
  std::int64_t offset = 0;
  std::int64_t timestamp_ms = 0;
  std::optional<std::string> key;
  std::optional<std::string> value;
};

// Puts records into a partition with a plain librdkafka producer; waits for every delivery.
inline void produce_records(const std::string& topic, const std::vector<TestRecord>& records, int partition = 0) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", MockKafka::shared().bootstraps().c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  for (const TestRecord& r : records) {
    void* key = r.key ? const_cast<char*>(r.key->data()) : nullptr;
    std::size_t key_len = r.key ? r.key->size() : 0;
    void* value = r.value ? const_cast<char*>(r.value->data()) : nullptr;
    std::size_t value_len = r.value ? r.value->size() : 0;
    rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key, key_len),
                      RD_KAFKA_V_VALUE(value, value_len), RD_KAFKA_V_END);
  }
  rd_kafka_flush(rk, 30000);
  rd_kafka_destroy(rk);
}

// Every record of a partition, read with a plain librdkafka partition consumer.
inline std::vector<TestRecord> read_all_records(const std::string& topic, int partition = 0) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", MockKafka::shared().bootstraps().c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.partition.eof", "true", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  rd_kafka_consume_start(rkt, partition, RD_KAFKA_OFFSET_BEGINNING);
  std::vector<TestRecord> out;
  for (int idle = 0; idle < 50;) {
    rd_kafka_message_t* m = rd_kafka_consume(rkt, partition, 200);
    if (m == nullptr) {
      ++idle;
      continue;
    }
    const bool eof = m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      TestRecord r;
      r.offset = m->offset;
      r.timestamp_ms = rd_kafka_message_timestamp(m, nullptr);
      if (m->key) r.key.emplace(static_cast<const char*>(m->key), m->key_len);
      if (m->payload) r.value.emplace(static_cast<const char*>(m->payload), m->len);
      out.push_back(std::move(r));
    }
    rd_kafka_message_destroy(m);
    if (eof) break;
  }
  rd_kafka_consume_stop(rkt, partition);
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(rk);
  return out;
}

// A schema registry on loopback: answers GET paths from a table (404 otherwise) and counts the
// requests per path, with the Authorization header of the last one.
class RegistryFake {
 public:
  RegistryFake() {
    const testing_peers::LoopbackListener listener = testing_peers::open_loopback_listener(16);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RegistryFake() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::string last_authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      std::pair<int, std::string> reply{404, R"({"error_code":40403,"message":"Schema not found"})"};
      {
        std::lock_guard lock(mu_);
        ++counts_[path];
        authorization_.clear();
        if (auto a = req.find("\r\nAuthorization: "); a != std::string::npos)
          authorization_ = req.substr(a + 17, req.find("\r\n", a + 2) - a - 17);
        if (auto it = answers_.find(path); it != answers_.end()) reply = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n";
      std::string all = head + reply.second;
      ::send(c, all.data(), all.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, int> counts_;
  std::string authorization_;
};

// Sets an Avro value from JSON, guided by the value's own type: a union takes its null branch
// for null and its first other branch otherwise; bytes and fixed come as arrays of numbers.
inline void set_avro_from_json(avro_value_t& v, const Json& j) {
  switch (avro_value_get_type(&v)) {
    case AVRO_NULL: avro_value_set_null(&v); break;
    case AVRO_BOOLEAN: avro_value_set_boolean(&v, j.get<bool>()); break;
    case AVRO_INT32: avro_value_set_int(&v, j.get<int>()); break;
    case AVRO_INT64: avro_value_set_long(&v, j.get<std::int64_t>()); break;
    case AVRO_FLOAT: avro_value_set_float(&v, j.get<float>()); break;
    case AVRO_DOUBLE: avro_value_set_double(&v, j.get<double>()); break;
    case AVRO_STRING: avro_value_set_string(&v, j.get<std::string>().c_str()); break;
    case AVRO_BYTES:
    case AVRO_FIXED: {
      std::string bytes;
      for (const Json& b : j) bytes.push_back(static_cast<char>(b.get<int>()));
      if (avro_value_get_type(&v) == AVRO_BYTES)
        avro_value_set_bytes(&v, bytes.data(), bytes.size());
      else
        avro_value_set_fixed(&v, bytes.data(), bytes.size());
      break;
    }
    case AVRO_ENUM: {
      avro_schema_t s = avro_value_get_schema(&v);
      avro_value_set_enum(&v, avro_schema_enum_get_by_name(s, j.get<std::string>().c_str()));
      break;
    }
    case AVRO_RECORD:
      for (const auto& [name, field_json] : j.items()) {
        avro_value_t field;
        avro_value_get_by_name(&v, name.c_str(), &field, nullptr);
        set_avro_from_json(field, field_json);
      }
      break;
    case AVRO_ARRAY:
      for (const Json& item : j) {
        avro_value_t elem;
        avro_value_append(&v, &elem, nullptr);
        set_avro_from_json(elem, item);
      }
      break;
    case AVRO_MAP:
      for (const auto& [key, item] : j.items()) {
        avro_value_t elem;
        avro_value_add(&v, key.c_str(), &elem, nullptr, nullptr);
        set_avro_from_json(elem, item);
      }
      break;
    case AVRO_UNION: {
      avro_schema_t s = avro_value_get_schema(&v);
      int branch = 0;
      const int n = static_cast<int>(avro_schema_union_size(s));
      for (int i = 0; i < n; ++i) {
        const bool is_null = avro_typeof(avro_schema_union_branch(s, i)) == AVRO_NULL;
        if (is_null == j.is_null()) {
          branch = i;
          break;
        }
      }
      avro_value_t inner;
      avro_value_set_branch(&v, branch, &inner);
      set_avro_from_json(inner, j);
      break;
    }
    default: throw std::runtime_error("unsupported Avro type in a test datum");
  }
}

// The binary datum of `value` under `schema_json`, written by the Avro C library.
inline std::string avro_datum(const std::string& schema_json, const Json& value) {
  avro_schema_t schema;
  if (avro_schema_from_json_length(schema_json.data(), schema_json.size(), &schema) != 0)
    throw std::runtime_error(std::string("test schema: ") + avro_strerror());
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t v;
  avro_generic_value_new(iface, &v);
  set_avro_from_json(v, value);
  std::size_t size = 0;
  avro_value_sizeof(&v, &size);
  std::string out(size, '\0');
  avro_writer_t w = avro_writer_memory(out.data(), static_cast<int64_t>(out.size()));
  avro_value_write(w, &v);
  avro_writer_free(w);
  avro_value_decref(&v);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);
  return out;
}

// A datum framed for a schema registry: byte 0, the id big-endian, the datum.
inline std::string framed(std::uint32_t id, const std::string& datum) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((id >> shift) & 0xFF));
  return out + datum;
}

}  // namespace sorbel::kafka_testing
