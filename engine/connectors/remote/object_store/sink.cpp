#include "engine/connectors/remote/object_store/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "engine/base/byte_size.h"
#include "engine/base/unique_fd.h"
#include "engine/connectors/remote/media_type.h"
#include "engine/connectors/remote/object_store/layer.h"
#include "engine/context/http/agent.h"
#include "engine/context/s3/client.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Fills `buffer` from the descriptor until it is full or the file ends; the bytes read.
std::expected<std::size_t, std::string> read_part(int fd, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace

std::expected<std::uint64_t, UploadFailure> upload_file_whole(const S3ClientConfig& config, std::string_view bucket,
                                                              std::string_view key, const fs::path& file,
                                                              std::uint64_t part_size, std::string_view content_type,
                                                              const std::atomic<bool>* cancel) {
  auto failed = [](std::unexpected<EngineError> e) { return std::unexpected(UploadFailure{std::move(e).error(), {}}); };
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  auto read_failure = [&](std::string_view reason) {
    return query_error(fmt::format("reading {}: {}", file.filename().string(), reason));
  };
  if (!fd.valid()) return failed(read_failure(std::strerror(errno)));
  part_size = std::max<std::uint64_t>(part_size, 5ull * 1024 * 1024);
  std::vector<char> buffer(part_size);
  auto first = read_part(fd.get(), buffer);
  if (!first) return failed(read_failure(first.error()));
  const bool stopped = cancel != nullptr && cancel->load();
  if (*first < buffer.size()) {
    // The whole file fits in one part: a single PUT, which a store applies whole or not at all.
    // Once sent, it is not cut off: a stop must not leave the object's fate unknown.
    if (stopped) return failed(cancelled_error());
    ScopedHttpStop unbound(nullptr);
    auto put = s3_put_object(config, bucket, key, std::string_view(buffer.data(), *first), content_type);
    if (!put) return failed(std::unexpected(put.error()));
    return *first;
  }

  if (stopped) return failed(cancelled_error());
  auto upload = s3_create_multipart_upload(config, bucket, key, content_type);
  if (!upload) return failed(std::unexpected(upload.error()));
  const std::string upload_id = std::move(*upload);
  // Whatever went wrong, the parts are released, the stop notwithstanding.
  auto abandon = [&](std::unexpected<EngineError> failure) {
    return std::unexpected(
        UploadFailure{std::move(failure).error(), s3_abandon_multipart_upload(config, bucket, key, upload_id)});
  };
  std::vector<CompletedPart> parts;
  std::uint64_t total = 0;
  std::size_t filled = *first;
  for (std::int32_t number = 1; filled > 0; ++number) {
    if (cancel != nullptr && cancel->load()) return abandon(cancelled_error());
    auto etag = s3_upload_part(config, bucket, key, upload_id, number, std::string_view(buffer.data(), filled));
    if (!etag) return abandon(std::unexpected(etag.error()));
    parts.push_back({number, std::move(*etag)});
    total += filled;
    auto next = read_part(fd.get(), buffer);
    if (!next) return abandon(read_failure(next.error()));
    filled = *next;
  }
  if (cancel != nullptr && cancel->load()) return abandon(cancelled_error());
  Result<std::optional<std::string>> done;
  {
    // As the single PUT: the completion, once sent, runs to its answer.
    ScopedHttpStop unbound(nullptr);
    done = s3_complete_multipart_upload(config, bucket, key, upload_id, parts);
  }
  if (!done) return abandon(std::unexpected(done.error()));
  return total;
}

Result<std::uint64_t> upload_blob_whole(const AzureBlobConfig& config, std::string_view container,
                                        std::string_view blob, const fs::path& file, std::uint64_t part_size,
                                        std::string_view content_type, const std::atomic<bool>* cancel) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  auto read_failure = [&](std::string_view reason) {
    return query_error(fmt::format("reading {}: {}", file.filename().string(), reason));
  };
  if (!fd.valid()) return read_failure(std::strerror(errno));
  part_size = std::clamp<std::uint64_t>(part_size, 1ull << 20, 100ull << 20);
  std::vector<char> buffer(part_size);
  auto first = read_part(fd.get(), buffer);
  if (!first) return read_failure(first.error());
  auto stopped = [&] { return cancel != nullptr && cancel->load(); };
  if (*first < buffer.size()) {
    if (stopped()) return cancelled_error();
    ScopedHttpStop unbound(nullptr);
    TRY(azure_put_blob(config, container, blob, std::string_view(buffer.data(), *first), content_type));
    return *first;
  }
  std::vector<std::string> ids;
  std::uint64_t total = 0;
  for (std::size_t filled = *first; filled > 0;) {
    if (stopped()) return cancelled_error();
    // The service takes at most 50,000 blocks of a blob.
    if (ids.size() >= 50'000)
      return query_error(fmt::format("azure PutBlock {}/{}: the file needs more than 50000 blocks of {}", container,
                                     blob, format_byte_size(part_size)));
    ids.push_back(azure_block_id(static_cast<std::uint32_t>(ids.size() + 1)));
    TRY(azure_put_block(config, container, blob, ids.back(), std::string_view(buffer.data(), filled)));
    total += filled;
    auto next = read_part(fd.get(), buffer);
    if (!next) return read_failure(next.error());
    filled = *next;
  }
  if (stopped()) return cancelled_error();
  ScopedHttpStop unbound(nullptr);
  TRY(azure_put_block_list(config, container, blob, ids, content_type));
  return total;
}

Result<std::string> run_object_sink(const NativeCall& call) {
  const ObjectLayerSettings s = object_layer_settings(call.settings.get());
  // The object appears whole or not at all, and only once the stage has succeeded: a stop at
  // any point before leaves nothing at the target.
  if (call.stop_note != nullptr) *call.stop_note = fmt::format("nothing was stored at {}", s.url);
  const StoreLocation where = split_store_location(s.url);
  if (s.store == ObjectStore::Azure) {
    TRY_ASSIGN(const AzureBlobConfig azure, layer_azure_config(s));
    TRY_ASSIGN(const fs::path folder, fresh_layer_folder(call, s));
    TRY(run_layer_sql(call, s, folder, where.scheme + where.bucket));
    const fs::path file = folder / s.local_name;
    TRY_ASSIGN(const std::uint64_t bytes, upload_blob_whole(azure, where.bucket, where.key, file, s.part_size,
                                                            detect_media_type(where.key), call.ctx.cancel.get()));
    std::error_code ec;
    fs::remove(file, ec);
    return fmt::format("{}: wrote {} ({})", object_store_name(s.store), s.url, format_byte_size(bytes));
  }
  TRY_ASSIGN(const S3ClientConfig config, layer_store_config(s));
  TRY_ASSIGN(const fs::path folder, fresh_layer_folder(call, s));
  TRY(run_layer_sql(call, s, folder, where.scheme + where.bucket));
  const fs::path file = folder / s.local_name;
  auto uploaded = upload_file_whole(config, where.bucket, where.key, file, s.part_size, detect_media_type(where.key),
                                    call.ctx.cancel.get());
  if (!uploaded) {
    UploadFailure& failure = uploaded.error();
    if (!failure.left_behind) return std::unexpected(std::move(failure.error));
    if (call.stop_note != nullptr) *call.stop_note += ". " + *failure.left_behind;
    if (failure.error.kind() == ErrorKind::Cancelled) return cancelled_error();
    return query_error(fmt::format("{}. {}", failure.error.message(), *failure.left_behind));
  }
  const std::uint64_t bytes = *uploaded;
  std::error_code ec;
  fs::remove(file, ec);
  return fmt::format("{}: wrote {} ({})", object_store_name(s.store), s.url, format_byte_size(bytes));
}

}  // namespace sorbel
