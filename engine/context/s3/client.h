#pragma once
// A small client for S3-compatible object stores: plain SigV4-signed HTTP requests through the
// shared outbound agent, no SDK. Addressing (path or virtual-host style), the request URL,
// actionable error texts, object put/get/head/delete/list and the multipart upload.
//
// Every failure is a Query error naming the operation, the bucket and the key. Nothing here
// retries and nothing follows a redirect itself. All functions are safe to call from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/http/agent.h"
#include "engine/context/s3/signing.h"
#include "engine/error.h"

namespace sorbel {

// Where one object is addressed: the Host header / URL authority and the URL path (which is
// also the canonical URI that is signed).
struct S3ObjectTarget {
  std::string host;
  std::string path;

  bool operator==(const S3ObjectTarget&) const = default;
};

struct CompletedPart {
  std::int32_t part_number = 0;
  // As returned by the store, quotation marks removed.
  std::string etag;
};

// One entry of a listing, or what a HEAD reports.
struct S3ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  // Quotation marks removed; empty when the store gave none.
  std::string etag;
};

// Host and path of an object. The public service (no endpoint) is addressed as
// "s3.{region}.amazonaws.com". The style: an endpoint that already begins with "{bucket}." is
// the host; else path style for url_style "path" or a bucket with a dot; else virtual-host
// style for "vhost" or the public service; else (custom endpoint) path style. The host is
// lower-cased and loses a default port (":443" with TLS, ":80" without).
S3ObjectTarget s3_object_target(const S3ClientConfig& config, std::string_view bucket,
                                std::string_view key);

// "{scheme}://{host}{path}" and "?{query}" when the query is not empty; the query is used
// character for character as it was signed.
std::string s3_object_url(bool use_tls, std::string_view host, std::string_view path,
                          std::string_view query);

// The response itself when its status is 200-299; otherwise the Query error for an answer the
// agent handed back unfollowed (it names the bucket's region or endpoint when the store says).
Result<HttpResponse> s3_region_redirect(HttpResponse response, std::string_view operation,
                                        std::string_view bucket, std::string_view key);

// The Query error for a request that got no answer: "s3 {op} {bucket}/{key}: {description}".
EngineError s3_error_message(std::string_view operation, std::string_view bucket,
                             std::string_view key, const HttpTransportError& failure);
// The Query error for an answer with status 400 or above:
// "s3 {op} {bucket}/{key}: HTTP {status}: {Message, else Code, else the first 200 characters}".
EngineError s3_error_message(std::string_view operation, std::string_view bucket,
                             std::string_view key, const HttpResponse& answer);

// The text between the first `open` and the first `close` after it, exactly as written (no
// trimming, no entity decoding); absent when either is missing. The view points into `text`.
std::optional<std::string_view> xml_between(std::string_view text, std::string_view open,
                                            std::string_view close);

// One signed request to the store; what the object operations and other S3 callers build on.
struct S3Request {
  std::string method;
  std::string bucket;
  std::string key;
  // Already encoded and sorted, as it is signed and sent (empty for none).
  std::string query;
  // Lowercase hex SHA-256 of the body; the empty-payload hash when absent.
  std::optional<std::string> payload_hash;
  // Further headers to sign and send.
  HeaderList extra_headers;
  std::string_view body;
  // Used in error texts: "PutObject", "UploadPart 3", ...
  std::string operation;
  // Receives the body of a 2xx answer instead of HttpResponse::body (see HttpRequest).
  std::function<bool(std::string_view)> body_sink;
  // Stops the transfer, as HttpRequest::stop does.
  const std::atomic<bool>* stop = nullptr;
};

// Signs and sends `request` through the shared agent. Returns the answer when its status is
// 200-299; a transport failure or an error status becomes the Query error described above.
Result<HttpResponse> s3_send(const S3ClientConfig& config, const S3Request& request);

// Multipart upload. Call order: create; upload_part for parts 1, 2, 3... (every part but the last
// at least 5 MB); complete with the parts in ascending order. After any failure past create,
// call abort with the same upload id so the store releases the parts.
Result<std::string> s3_create_multipart_upload(const S3ClientConfig& config,
                                               std::string_view bucket, std::string_view key,
                                               std::string_view content_type);
// Returns the part's ETag, quotation marks removed.
Result<std::string> s3_upload_part(const S3ClientConfig& config, std::string_view bucket,
                                   std::string_view key, std::string_view upload_id,
                                   std::int32_t part_number, std::string_view bytes);
// Returns the object's ETag when the store reports one.
Result<std::optional<std::string>> s3_complete_multipart_upload(
    const S3ClientConfig& config, std::string_view bucket, std::string_view key,
    std::string_view upload_id, const std::vector<CompletedPart>& parts);
Result<void> s3_abort_multipart_upload(const S3ClientConfig& config, std::string_view bucket,
                                       std::string_view key, std::string_view upload_id);

// Aborts an upload that will not be completed, so that the store releases its parts; the abort
// goes out even while the run is being stopped (a stop would otherwise stop this request too),
// bounded by the agent's own time limits. Returns what it left behind: nothing when the store
// took the abort, else the sentence "The parts already uploaded could NOT be cleaned up ({the
// abort's error, displayed}); they will be billed until upload id {id} is aborted or the
// bucket's lifecycle rule removes it." (a store that refuses aborts answers 405), for the
// node's message.
std::optional<std::string> s3_abandon_multipart_upload(const S3ClientConfig& config, std::string_view bucket,
                                                       std::string_view key, std::string_view upload_id);

// Single-request object operations.
// PUT of the whole body; returns the ETag when the store reports one.
Result<std::optional<std::string>> s3_put_object(const S3ClientConfig& config,
                                                 std::string_view bucket, std::string_view key,
                                                 std::string_view body,
                                                 std::string_view content_type = {});
Result<std::string> s3_get_object(const S3ClientConfig& config, std::string_view bucket,
                                  std::string_view key);
// Streams the object to `sink`; returning false from the sink stops the download (an error).
Result<void> s3_get_object_to(const S3ClientConfig& config, std::string_view bucket,
                              std::string_view key,
                              const std::function<bool(std::string_view)>& sink);
// Size and ETag of an object; absent when the store answers 404.
Result<std::optional<S3ObjectInfo>> s3_head_object(const S3ClientConfig& config,
                                                   std::string_view bucket, std::string_view key);
Result<void> s3_delete_object(const S3ClientConfig& config, std::string_view bucket,
                              std::string_view key);
// Every object whose key begins with `prefix`, in the store's order, across all pages.
Result<std::vector<S3ObjectInfo>> s3_list_objects(const S3ClientConfig& config,
                                                  std::string_view bucket,
                                                  std::string_view prefix);

// A source of bytes. read() fills at most `buffer.size()` bytes and returns how many; 0 means
// the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Passes reads through to `inner` while hashing (SHA-256) and counting what they return. An
// inner error is returned unchanged and counts nothing. `inner` must outlive the reader.
// Not thread-safe.
class HashingReader : public ByteReader {
 public:
  explicit HashingReader(ByteReader& inner);
  ~HashingReader() override;
  HashingReader(const HashingReader&) = delete;
  HashingReader& operator=(const HashingReader&) = delete;

  Result<std::size_t> read(std::span<char> buffer) override;
  // The digest of everything read so far, as hex_encode text; reading may go on afterwards.
  std::string hex_digest() const;
  std::uint64_t total() const { return total_; }

 private:
  struct State;
  ByteReader& inner_;
  std::unique_ptr<State> state_;
  std::uint64_t total_ = 0;
};

}  // namespace sorbel
