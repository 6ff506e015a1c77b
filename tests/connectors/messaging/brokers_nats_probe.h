#pragma once
// A test's own NATS connection (through the engine's bridge): to see what a sink published, and
// to feed a source while it collects.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/bridge_module.h"
#include "engine/connectors/messaging/nats_bridge/nats_bridge.h"

namespace sorbel::brokers_testing {

// A test's own connection, subscribed to everything, to see what a sink published or to feed a
// source.
class NatsProbe {
 public:
  explicit NatsProbe(const std::string& url, const std::string& subject = ">") {
    auto bridge = bridge_table<NatsBridge>("nats");
    if (!bridge) return;
    bridge_ = *bridge;
    NatsConnectOptions options;
    options.servers = {url};
    std::string why;
    connection_ = bridge_->connect(options, &why);
    if (connection_ != nullptr) subscription_ = bridge_->subscribe(connection_, subject, 100000, &why);
  }
  ~NatsProbe() {
    if (subscription_ != nullptr) bridge_->subscription_free(subscription_);
    if (connection_ != nullptr) bridge_->connection_free(connection_);
  }
  bool ok() const { return subscription_ != nullptr; }

  // Up to `count` messages as "subject payload", waiting at most 5 s in all.
  std::vector<std::string> take(std::size_t count) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      std::string subject, payload, why;
      if (bridge_->next_message(subscription_, 200, &subject, &payload, &why) == NatsWaitOutcome::Message)
        out.push_back(subject + " " + payload);
    }
    return out;
  }

  void publish(const std::string& subject, const std::string& payload) {
    std::string why;
    bridge_->publish(connection_, subject, payload, &why);
    bridge_->flush(connection_, 5000, &why);
  }

 private:
  const NatsBridge* bridge_ = nullptr;
  NatsConnHandle* connection_ = nullptr;
  NatsSubHandle* subscription_ = nullptr;
};

// Publishes `payload` on `subject` every 20 ms until stopped: the source subscribes at a moment
// the test does not see, and what arrives before that is not its to collect.
class NatsFeeder {
 public:
  NatsFeeder(const std::string& url, std::string subject, std::string payload)
      : probe_(url, "sorbel.unused"), thread_([this, subject, payload] {
          while (!stop_.load()) {
            probe_.publish(subject, payload);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~NatsFeeder() {
    stop_.store(true);
    thread_.join();
  }

 private:
  NatsProbe probe_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sorbel::brokers_testing
