/*
 * Turns a collection URI into a list of object URIs, choosing by the URI's scheme between an S3
 * listing and a local folder scan. Both routes share one size limit but meet it differently: the
 * S3 call is given it as a bound, while the folder scan fails once it is exceeded. The sequence
 * block matters only for S3, where it supplies the client configuration.
 */
#include "engine/incremental/sequence_collection.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/s3/client.h"
#include "engine/context/s3/objects.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxListedSequenceObjects = 10000;

std::expected<std::vector<std::string>, std::string> list_s3_sequence_objects(const std::string& uri,
                                                                              const Json& block) {
  auto config = s3_client_config(block);
  if (!config)
    return std::unexpected(fmt::format(
        "{} needs S3 credentials on the sequence block - an access key and secret, or a saved connection", uri));
  std::string_view rest = std::string_view(uri).substr(uri.find("://") + 3);
  auto slash = rest.find('/');
  std::string bucket(rest.substr(0, slash));
  // Without a slash the whole rest is the bucket and the prefix is empty, which lists from the
  // bucket's root.
  std::string prefix = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  if (bucket.empty()) return std::unexpected(fmt::format("{} names no bucket", uri));
  // Bounded while it lists: only the objects the collection may hold are ever fetched.
  auto listed = s3_list_objects(*config, bucket, prefix, kMaxListedSequenceObjects);
  if (!listed) return std::unexpected(listed.error().message());
  std::vector<std::string> out;
  for (const auto& o : *listed) out.push_back(fmt::format("s3://{}/{}", bucket, o.key));
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_sequence_collection(const std::string& uri,
                                                                             const Json& block) {
  if (uri.starts_with("s3://") || uri.starts_with("s3a://")) return list_s3_sequence_objects(uri, block);
  std::string folder = uri.starts_with("file://") ? uri.substr(7) : uri;
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("{}: {}", folder, ec.message()));
    std::error_code dir_ec;
    // When the entry's type cannot be determined, is_directory returns false and the entry is
    // kept; the error stays in `dir_ec`, apart from the iteration's own.
    if (it->is_directory(dir_ec)) continue;
    // A folder lists in no useful order, so a cut would drop arbitrary links: refuse instead.
    if (out.size() == kMaxListedSequenceObjects)
      return std::unexpected(fmt::format("{}: holds more than {} files, more than a sequence collection may list",
                                         folder, kMaxListedSequenceObjects));
    std::string p = (fs::path(folder) / it->path().filename()).string();
    std::replace(p.begin(), p.end(), '\\', '/');
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace sorbel
