#pragma once
// A loopback web server in the test process that serves documents for the artifact tests: fixed
// bodies, error statuses, a body that breaks off halfway, and every request's headers kept.

// Debian builds cpp-httplib as a shared library: link PkgConfig::HTTPLIB.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>

namespace sorbel::testing_support {

class HttpDocs {
 public:
  HttpDocs() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        last_headers_.clear();
        for (const auto& [k, v] : req.headers) last_headers_[k] = v;
        ++requests_;
      }
      if (req.path == "/broken") {
        // Promises 1 MiB and sends 64 KiB, then closes: a body that fails halfway.
        res.set_content_provider(1u << 20, "application/octet-stream",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= 65536) return false;
                                   std::string piece(65536, 'b');
                                   sink.write(piece.data(), piece.size());
                                   return true;
                                 });
        return;
      }
      std::lock_guard lock(mutex_);
      auto it = docs_.find(req.path);
      if (it == docs_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // One request per connection: the engine's pooled connections would otherwise hold the
    // server's end for its keep-alive wait.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~HttpDocs() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    docs_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string last_header(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = last_headers_.find(name);
    return it == last_headers_.end() ? std::string() : it->second;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> docs_;
  std::map<std::string, std::string> last_headers_;
  int requests_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace sorbel::testing_support
