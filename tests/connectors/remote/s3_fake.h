#pragma once
// A loopback stand-in for an S3-compatible store, in the test process: no real S3 peer is
// packaged here (moto is not in Debian 12 and PyPI is unreachable), so this fake speaks the S3
// REST protocol, path style, for the requests the engine sends: PUT, GET, HEAD and DELETE of an
// object, ListObjectsV2 with pages and continuation tokens, and the multipart upload (create,
// part, complete, abort). Objects live in memory. Every request is kept as it arrived, and a
// test may answer any request itself first (errors, redirects, slow or broken bodies).
//
// It checks what a store must see of a SigV4 request (an AWS4-HMAC-SHA256 authorization with
// the access key, the date and payload-hash headers) and answers 403 otherwise; it does not
// recompute signatures.

// Debian builds cpp-httplib as a shared library: link PkgConfig::HTTPLIB.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/context/s3/signing.h"

namespace sorbel::testing_support {

struct S3FakeRequest {
  std::string method;
  std::string path;    // decoded, as httplib gives it: "/bucket/key"
  std::string target;  // raw path and query as sent
  std::string query;   // raw, after "?"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct S3FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set: the answer announces the whole body's length but sends only this many bytes of it, then
  // closes the connection (a body cut off on the way).
  std::optional<std::size_t> truncate_after;
  // Set: the body is this file's bytes, streamed from disk (large objects).
  std::optional<std::string> file;
};

class S3Fake {
 public:
  using Intercept = std::function<std::optional<S3FakeReply>(const S3FakeRequest&)>;

  S3Fake() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    server_.Put(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    // One request per connection: the engine's pooled connections would otherwise hold the
    // server's end for its keep-alive wait.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~S3Fake() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  S3Fake(const S3Fake&) = delete;
  S3Fake& operator=(const S3Fake&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  S3ClientConfig config() const {
    S3ClientConfig c;
    c.access_key = "AKIDFAKE";
    c.secret_key = "fake-secret-never-shown";
    c.region = "us-east-1";
    c.endpoint = endpoint();
    c.url_style = "path";
    c.use_tls = false;
    return c;
  }

  void put(const std::string& bucket, const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    objects_[bucket + "/" + key] = std::move(bytes);
  }
  // An object whose bytes are a file on disk, read when it is fetched.
  void put_file(const std::string& bucket, const std::string& key, const std::string& path) {
    std::lock_guard lock(mutex_);
    files_[bucket + "/" + key] = path;
  }
  std::optional<std::string> object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(bucket + "/" + key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<S3FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t open_uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
  }
  void set_intercept(Intercept intercept) {
    std::lock_guard lock(mutex_);
    intercept_ = std::move(intercept);
  }

 private:
  struct Upload {
    std::string object;
    std::map<int, std::string> parts;
  };

  static std::string query_param(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
      std::size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(at, end - at);
      const std::size_t eq = pair.find('=');
      if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
      at = end + 1;
    }
    return {};
  }
  static bool has_param(const std::string& query, const std::string& name) {
    return ("&" + query + "&").find("&" + name + "=") != std::string::npos ||
           ("&" + query + "&").find("&" + name + "&") != std::string::npos;
  }
  static std::string decode(const std::string& text) { return httplib::detail::decode_url(text, false); }
  static std::string escape_xml(const std::string& text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  }
  static S3FakeReply error(int status, const std::string& code, const std::string& message) {
    return {status, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message +
                        "</Message></Error>", {{"Content-Type", "application/xml"}}};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    S3FakeRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.target = req.target;
    if (auto q = req.target.find('?'); q != std::string::npos) seen.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = v;
    }
    seen.body = req.body;
    Intercept intercept;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      intercept = intercept_;
    }
    S3FakeReply reply;
    if (auto own = intercept ? intercept(seen) : std::nullopt) reply = std::move(*own);
    else reply = answer(seen);
    res.status = reply.status;
    std::string content_type = "application/xml";
    for (const auto& [k, v] : reply.headers) {
      if (k == "Content-Type") content_type = v;
      else res.set_header(k, v);
    }
    if (reply.file) {
      const std::string path = *reply.file;
      std::error_code ec;
      const std::size_t size = static_cast<std::size_t>(std::filesystem::file_size(path, ec));
      res.set_content_provider(size, content_type, [path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::vector<char> chunk(std::min<std::size_t>(length, 1 << 20));
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        return sink.write(chunk.data(), static_cast<std::size_t>(in.gcount()));
      });
      return;
    }
    if (reply.truncate_after) {
      auto body = std::make_shared<std::string>(reply.body);
      const std::size_t keep = std::min(*reply.truncate_after, body->size());
      res.set_content_provider(body->size(), content_type, [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < keep) sink.write(body->data() + offset, keep - offset);
        return offset < keep;
      });
      return;
    }
    res.set_content(reply.body, content_type);
  }

  S3FakeReply answer(const S3FakeRequest& r) {
    const std::string auth = r.header("authorization");
    if (!auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDFAKE/") || r.header("x-amz-date").empty() ||
        r.header("x-amz-content-sha256").empty())
      return error(403, "AccessDenied", "request is not signed for this store");
    // Path style: "/bucket" or "/bucket/key".
    std::string rest = r.path.substr(1);
    const std::size_t slash = rest.find('/');
    const std::string bucket = rest.substr(0, slash);
    const std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const std::string name = bucket + "/" + key;
    std::lock_guard lock(mutex_);
    if (r.method == "GET" && key.empty() && query_param(r.query, "list-type") == "2") return list(bucket, r.query);
    if (r.method == "POST" && has_param(r.query, "uploads")) {
      const std::string id = "upload-" + std::to_string(++next_upload_);
      uploads_[id] = Upload{name, {}};
      return {200, "<InitiateMultipartUploadResult><Bucket>" + bucket + "</Bucket><Key>" + escape_xml(key) +
                       "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>", {}};
    }
    if (has_param(r.query, "uploadId")) {
      const std::string id = query_param(r.query, "uploadId");
      auto it = uploads_.find(id);
      if (it == uploads_.end()) return error(404, "NoSuchUpload", "The specified upload does not exist.");
      if (r.method == "PUT") {
        const int number = std::stoi(query_param(r.query, "partNumber"));
        it->second.parts[number] = r.body;
        return {200, "", {{"ETag", "\"etag-" + std::to_string(number) + "\""}}};
      }
      if (r.method == "DELETE") {
        uploads_.erase(it);
        return {204, "", {}};
      }
      if (r.method == "POST") {
        std::string whole;
        for (const auto& [number, bytes] : it->second.parts) whole += bytes;
        objects_[it->second.object] = whole;
        uploads_.erase(it);
        return {200, "<CompleteMultipartUploadResult><ETag>&quot;done&quot;</ETag></CompleteMultipartUploadResult>", {}};
      }
    }
    if (r.method == "PUT") {
      objects_[name] = r.body;
      return {200, "", {{"ETag", "\"put\""}}};
    }
    if (r.method == "DELETE") {
      objects_.erase(name);
      return {204, "", {}};
    }
    if (r.method == "GET" || r.method == "HEAD") {
      if (auto file = files_.find(name); file != files_.end()) {
        S3FakeReply reply{200, "", {{"Content-Type", "application/octet-stream"}, {"ETag", "\"file\""}}};
        reply.file = file->second;
        return reply;
      }
      auto it = objects_.find(name);
      if (it == objects_.end()) return error(404, "NoSuchKey", "The specified key does not exist.");
      return {200, it->second, {{"Content-Type", "application/octet-stream"}, {"ETag", "\"e-" + std::to_string(it->second.size()) + "\""},
                               {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}}};
    }
    return error(400, "InvalidRequest", "the fake does not know this request");
  }

  S3FakeReply list(const std::string& bucket, const std::string& query) {
    const std::string prefix = query_param(query, "prefix");
    const std::size_t max_keys = std::stoul(query_param(query, "max-keys").empty() ? "1000" : query_param(query, "max-keys"));
    const std::string after = query_param(query, "continuation-token");
    std::string body = "<ListBucketResult><Name>" + bucket + "</Name>";
    std::size_t n = 0;
    std::string last;
    bool more = false;
    for (const auto& [name, bytes] : objects_) {
      if (!name.starts_with(bucket + "/")) continue;
      const std::string key = name.substr(bucket.size() + 1);
      if (!key.starts_with(prefix) || (!after.empty() && key <= after)) continue;
      if (n == max_keys) {
        more = true;
        break;
      }
      body += "<Contents><Key>" + escape_xml(key) + "</Key><LastModified>2026-12-16T10:00:00.000Z</LastModified><ETag>&quot;e-" +
              std::to_string(bytes.size()) + "&quot;</ETag><Size>" + std::to_string(bytes.size()) + "</Size></Contents>";
      last = key;
      ++n;
    }
    body += std::string("<IsTruncated>") + (more ? "true" : "false") + "</IsTruncated>";
    if (more) body += "<NextContinuationToken>" + escape_xml(last) + "</NextContinuationToken>";
    body += "</ListBucketResult>";
    return {200, body, {}};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Upload> uploads_;
  std::vector<S3FakeRequest> requests_;
  Intercept intercept_;
  int next_upload_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace sorbel::testing_support
