#pragma once
// A loopback stand-in for the AI endpoints (chat completions, embeddings, the gateway's
// evaluate call): no real model server exists here, so each test scripts the answers, its
// statuses, Retry-After headers, wrong item counts and delays, and reads back every request
// as the exact text that arrived.

// Debian builds cpp-httplib as a shared library: link PkgConfig::HTTPLIB, whose compile flags
// the header's class layouts depend on.
#include <httplib.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorbel::testing_support {

struct AiPeerRequest {
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
};

struct AiPeerReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
};

class AiPeer {
 public:
  // `script` answers the n-th request (counted from 0 over the peer's life).
  using Script = std::function<AiPeerReply(const AiPeerRequest&, std::size_t n)>;

  // `keep_alive`: connections serve many requests, as a real endpoint's do; the peer's end then
  // waits up to a second for idle connections to time out. Off: one request per connection.
  explicit AiPeer(Script script, bool keep_alive = false) : script_(std::move(script)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
    // An idle kept-alive connection holds a pool thread, and the peer's end, for the
    // keep-alive wait (5 s by default).
    server_.set_keep_alive_max_count(keep_alive ? 100000 : 1);
    server_.set_keep_alive_timeout(1);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      AiPeerRequest seen{req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      std::size_t n;
      {
        std::lock_guard g(mutex_);
        n = requests_.size();
        requests_.push_back(seen);
      }
      AiPeerReply reply = script_(seen, n);
      if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      res.set_content(reply.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the join would hang.
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~AiPeer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  AiPeer(const AiPeer&) = delete;
  AiPeer& operator=(const AiPeer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<AiPeerRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard g(mutex_);
    return requests_.size();
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<AiPeerRequest> requests_;
};

// A chat-completions reply whose answer is `content`, with usage counts.
inline std::string chat_reply(const std::string& content, int prompt_tokens = 0, int completion_tokens = 0) {
  std::string escaped;
  for (char c : content) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return R"({"choices":[{"message":{"role":"assistant","content":")" + escaped +
         R"("}}],"usage":{"prompt_tokens":)" + std::to_string(prompt_tokens) +
         R"(,"completion_tokens":)" + std::to_string(completion_tokens) + "}}";
}

}  // namespace sorbel::testing_support
