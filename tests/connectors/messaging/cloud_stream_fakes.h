#pragma once
// Loopback stand-ins for Google Cloud Pub/Sub (REST) and Amazon Kinesis (JSON API), in the test
// process. They are fakes because no real peer can run here: Debian packages no Pub/Sub or
// Kinesis server, moto (the usual AWS stand-in) cannot be imported by Debian's python3, and PyPI
// is unreachable. Each speaks only the requests the connectors send, keeps every request as it
// arrived, and refuses a request without the headers its protocol requires.
//
// Each fake is one lazily started server per test program (pubsub_fake(), kinesis_fake());
// a test calls reset() first to clear what the previous one left.

// Debian builds cpp-httplib as a shared library: link PkgConfig::HTTPLIB.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/base64_text.h"
#include "engine/base/json/value.h"

namespace sorbel::cloud_testing {

struct CloudRequest {
  std::string target;                          // raw path as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
  Json json() const { return Json::parse(body); }
};

struct CloudReply {
  int status = 200;
  std::string body;
};

// A loopback HTTP server that answers every POST through `answer` and records it.
class CloudLoopback {
 public:
  using Answer = std::function<CloudReply(const CloudRequest&)>;

  explicit CloudLoopback(Answer answer) : answer_(std::move(answer)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      CloudRequest seen;
      seen.target = req.target;
      for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = v;
      }
      seen.body = req.body;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
      }
      CloudReply reply = answer_(seen);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    // One request per connection: pooled client connections would otherwise hold the
    // server's end for its keep-alive wait.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~CloudLoopback() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CloudLoopback(const CloudLoopback&) = delete;
  CloudLoopback& operator=(const CloudLoopback&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<CloudRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<CloudRequest> requests_;
};

// Pub/Sub: publish keeps the messages per topic path; pull answers with what the test set;
// acknowledge is recorded. A request without "Authorization: Bearer ..." gets 401.
class PubSubFake {
 public:
  PubSubFake() : server_([this](const CloudRequest& r) { return answer(r); }) {}

  std::string base_url() const { return server_.base_url(); }
  std::vector<CloudRequest> requests() const { return server_.requests(); }

  void reset() {
    std::lock_guard lock(mutex_);
    server_.clear();
    published_.clear();
    pull_answer_ = CloudReply{200, "{}"};
    ack_answer_ = CloudReply{200, "{}"};
    publish_failure_.reset();
    publishes_ = 0;
  }
  // The publish request number `n` (from 1) fails with `reply`.
  void fail_publish(int n, CloudReply reply) {
    std::lock_guard lock(mutex_);
    publish_failure_ = {n, std::move(reply)};
  }
  void set_pull_answer(CloudReply reply) {
    std::lock_guard lock(mutex_);
    pull_answer_ = std::move(reply);
  }
  void set_ack_answer(CloudReply reply) {
    std::lock_guard lock(mutex_);
    ack_answer_ = std::move(reply);
  }
  // The decoded data of every message accepted, in arrival order.
  std::vector<std::string> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  static bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  CloudReply answer(const CloudRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.header("authorization").rfind("Bearer ", 0) != 0 || r.header("content-type") != "application/json")
      return {401, R"({"error":{"code":401,"message":"missing credentials"}})"};
    if (r.target.rfind("/v1/projects/", 0) != 0) return {404, R"({"error":{"code":404}})"};
    if (ends_with(r.target, ":publish")) {
      ++publishes_;
      if (publish_failure_ && publish_failure_->first == publishes_) return publish_failure_->second;
      Json ids = Json::array();
      const Json body = Json::parse(r.body);
      for (const Json& m : body.at("messages")) {
        auto data = decode_base64(m.at("data").get<std::string>());
        published_.push_back(data ? *data : "<bad base64>");
        ids.push_back(std::to_string(published_.size()));
      }
      return {200, Json{{"messageIds", ids}}.dump()};
    }
    if (ends_with(r.target, ":pull")) return pull_answer_;
    if (ends_with(r.target, ":acknowledge")) return ack_answer_;
    return {404, R"({"error":{"code":404}})"};
  }

  CloudLoopback server_;
  mutable std::mutex mutex_;
  std::vector<std::string> published_;
  CloudReply pull_answer_{200, "{}"};
  CloudReply ack_answer_{200, "{}"};
  std::optional<std::pair<int, CloudReply>> publish_failure_;
  int publishes_ = 0;
};

// Kinesis: one stream of shards, each a list of records. An iterator is "{shard}:{position}";
// GetRecords hands out at most `per_answer` records from there, and leaves NextShardIterator out
// once a closed shard is read to its end. An "endless" shard adds a fresh record before every
// GetRecords. A request without the JSON content type, an X-Amz-Target, an X-Amz-Date or an
// AWS4-HMAC-SHA256 authorization gets 400 (it does not recompute signatures: the signer has its
// own reference test).
class KinesisFake {
 public:
  struct Record {
    std::string data;  // the raw Data member as sent (base64 text, or anything)
    std::string partition_key;
  };
  struct Shard {
    std::string id;
    std::vector<Record> records;
    bool closed = false;
    bool endless = false;
  };

  KinesisFake() : server_([this](const CloudRequest& r) { return answer(r); }) {}

  std::string base_url() const { return server_.base_url(); }
  std::vector<CloudRequest> requests() const { return server_.requests(); }
  // The requests of one operation ("GetRecords"), in order.
  std::vector<CloudRequest> requests(const std::string& operation) const {
    std::vector<CloudRequest> out;
    for (const CloudRequest& r : server_.requests())
      if (r.header("x-amz-target") == "Kinesis_20131202." + operation) out.push_back(r);
    return out;
  }

  void reset(std::string stream, std::vector<Shard> shards, std::size_t per_answer = 10000) {
    std::lock_guard lock(mutex_);
    server_.clear();
    stream_ = std::move(stream);
    shards_ = std::move(shards);
    per_answer_ = per_answer;
    failure_.reset();
  }
  // Every call of `operation` fails with `reply`.
  void fail(const std::string& operation, CloudReply reply) {
    std::lock_guard lock(mutex_);
    failure_ = {"Kinesis_20131202." + operation, std::move(reply)};
  }

  static Record text_record(const std::string& payload, const std::string& key = "pk") {
    return {encode_base64(payload), key};
  }

 private:
  static CloudReply not_found(const std::string& what) {
    return {400, Json{{"__type", "ResourceNotFoundException"}, {"message", what}}.dump()};
  }

  CloudReply answer(const CloudRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string target = r.header("x-amz-target");
    if (r.header("content-type") != "application/x-amz-json-1.0" || r.header("x-amz-date") == "<absent>" ||
        r.header("authorization").rfind("AWS4-HMAC-SHA256 Credential=", 0) != 0 || r.target != "/")
      return {400, R"({"__type":"MissingAuthenticationTokenException"})"};
    if (failure_ && failure_->first == target) return failure_->second;
    const Json body = r.json();
    if (target == "Kinesis_20131202.ListShards") {
      if (body.value("StreamName", "") != stream_) return not_found("stream");
      Json shards = Json::array();
      for (const Shard& s : shards_) shards.push_back(Json{{"ShardId", s.id}});
      return {200, Json{{"Shards", shards}}.dump()};
    }
    if (target == "Kinesis_20131202.GetShardIterator") {
      for (std::size_t i = 0; i < shards_.size(); ++i) {
        if (shards_[i].id != body.value("ShardId", "")) continue;
        const bool latest = body.value("ShardIteratorType", "") == "LATEST";
        const std::size_t at = latest ? shards_[i].records.size() : 0;
        return {200, Json{{"ShardIterator", std::to_string(i) + ":" + std::to_string(at)}}.dump()};
      }
      return not_found("shard");
    }
    if (target == "Kinesis_20131202.GetRecords") {
      const std::string iterator = body.value("ShardIterator", "");
      const std::size_t colon = iterator.find(':');
      if (colon == std::string::npos) return {400, R"({"__type":"InvalidArgumentException"})"};
      Shard& shard = shards_.at(std::stoul(iterator.substr(0, colon)));
      std::size_t at = std::stoul(iterator.substr(colon + 1));
      if (shard.endless) shard.records.push_back(text_record("tick " + std::to_string(shard.records.size())));
      const std::size_t limit = std::min<std::size_t>(per_answer_, body.at("Limit").get<std::size_t>());
      Json records = Json::array();
      for (; at < shard.records.size() && records.size() < limit; ++at) {
        records.push_back(Json{{"Data", shard.records[at].data},
                               {"PartitionKey", shard.records[at].partition_key},
                               {"SequenceNumber", std::to_string(1000 + at)}});
      }
      Json out{{"Records", records}, {"MillisBehindLatest", 0}};
      if (!(shard.closed && at >= shard.records.size()))
        out["NextShardIterator"] = iterator.substr(0, colon + 1) + std::to_string(at);
      return {200, out.dump()};
    }
    return {400, R"({"__type":"UnknownOperationException"})"};
  }

  CloudLoopback server_;
  mutable std::mutex mutex_;
  std::string stream_;
  std::vector<Shard> shards_;
  std::size_t per_answer_ = 10000;
  std::optional<std::pair<std::string, CloudReply>> failure_;
};

inline PubSubFake& pubsub_fake() {
  static PubSubFake fake;
  return fake;
}

inline KinesisFake& kinesis_fake() {
  static KinesisFake fake;
  return fake;
}

}  // namespace sorbel::cloud_testing
