#include "engine/connectors/remote/object_store/s3_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/base/files/partial_file.h"
#include "engine/base/sha256.h"
#include "engine/connectors/remote/pushed_stream.h"
#include "engine/connectors/remote/remote_files.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

Result<void> write_local_capture(std::string_view target, std::string_view body) {
  const fs::path path{std::string(target)};
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return query_error(fmt::format("rest: raw capture {}: {}", parent.string(), ec.message()));
  }
  auto failed = [&](std::string_view reason) {
    return query_error(fmt::format("rest: raw capture {}: {}", target, reason));
  };
  auto partial = PartialFile::create(path);
  if (!partial) return failed(partial.error().message());
  UniqueFd fd(::open(partial->path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failed(std::strerror(errno));
  if (auto written = write_all_fd(fd.get(), body); !written) return failed(written.error());
  if (fd.close() != 0) return failed(std::strerror(errno));
  if (auto placed = partial->publish(); !placed) return failed(placed.error().message());
  return {};
}

}  // namespace

Result<std::unique_ptr<ByteReader>> s3_get_object_stream(const S3ClientConfig& config,
                                                         std::string_view bucket,
                                                         std::string_view key,
                                                         const std::atomic<bool>* cancel) {
  S3Request request;
  request.method = "GET";
  request.bucket = std::string(bucket);
  request.key = std::string(key);
  request.operation = "GET";
  TRY_ASSIGN(std::unique_ptr<PushedStream> stream,
             PushedStream::start_stoppable(
                 [config, request](const PushedStream::Sink& sink, const std::atomic<bool>& stop) -> Result<void> {
                   S3Request own = request;
                   own.body_sink = sink;
                   own.stop = &stop;
                   TRY(s3_send(config, own));
                   return {};
                 },
                 cancel));
  return std::unique_ptr<ByteReader>(std::move(stream));
}

Result<void> write_raw_capture(const ArtifactAccess& access, std::string_view target,
                               std::string_view body) {
  if (!is_s3_uri(target)) return write_local_capture(target, body);
  if (!access.s3)
    return config_error(fmt::format(
        "raw capture to {} needs S3 credentials - pick a saved S3 connection on this node, or "
        "capture to a local path.",
        target));
  TRY_ASSIGN(S3Url url, parse_s3_url(target));
  // One signed PUT of the whole body, its messages naming the operation "PUT".
  S3Request request;
  request.method = "PUT";
  request.bucket = url.bucket;
  request.key = url.key;
  request.payload_hash = sha256_hex(body);
  request.extra_headers = {{"content-length", std::to_string(body.size())}};
  request.body = body;
  request.operation = "PUT";
  TRY(s3_send(*access.s3, request));
  return {};
}

Result<bool> artifact_target_exists(const ArtifactAccess& access, std::string_view uri) {
  if (is_s3_uri(uri)) {
    if (!access.s3) return false;
    TRY_ASSIGN(S3Url url, parse_s3_url(uri));
    auto head = s3_head_object_entry(*access.s3, url.bucket, url.key);
    if (head) return true;
    if (head.error().display().find("HTTP 404") != std::string::npos) return false;
    return std::unexpected(std::move(head).error());
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(fs::path(std::string(uri)), ec);
  if (ec) return false;
  return fs::exists(status);
}

}  // namespace sorbel
