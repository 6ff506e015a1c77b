#include "engine/connectors/services/iceberg_rest/table_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/connectors/files/iceberg/locations.h"
#include "engine/connectors/remote/object_store/layer.h"
#include "engine/connectors/remote/object_store/sink.h"
#include "engine/context/s3/client.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

bool is_s3_location(std::string_view location) { return location.starts_with("s3://") || location.starts_with("s3a://"); }

std::string vended(const Json& config, const char* key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<IcebergTableFiles> IcebergTableFiles::open(const NativeCall& call, const Json& store, const std::string& location,
                                                  const Json& table_config) {
  IcebergTableFiles files;
  files.call_ = &call;
  files.location_ = location;
  if (!is_s3_location(location)) {
    if (iceberg_remote_location(location) || location.empty())
      return config_error(fmt::format("the table's location {} is neither a folder of this machine nor an s3:// location",
                                      location.empty() ? "(none)" : location));
    files.write_dir_ = fs::path(iceberg_location_path(location)).lexically_normal();
    if (files.write_dir_.is_relative())
      return config_error(fmt::format("the table's location {} is not an absolute path", location));
    return files;
  }
  files.remote_ = true;
  files.settings_ = object_layer_settings(store);
  files.settings_.store = ObjectStore::S3;
  files.settings_.url = location;
  S3ClientConfig config = files.settings_.access.s3.value_or(S3ClientConfig{});
  // The catalog's vended keys stand in when the node brings none of its own.
  if (config.access_key.empty() && !files.settings_.environment_keys) {
    if (std::string key = vended(table_config, "s3.access-key-id"); !key.empty()) {
      config.access_key = key;
      config.secret_key = vended(table_config, "s3.secret-access-key");
      if (std::string token = vended(table_config, "s3.session-token"); !token.empty()) config.session_token = token;
      if (std::string region = vended(table_config, "client.region"); !region.empty()) config.region = region;
    }
  }
  files.settings_.access.s3 = config;
  TRY_ASSIGN(files.config_, layer_store_config(files.settings_));
  const StoreLocation where = split_store_location(location);
  files.bucket_ = where.bucket;
  files.key_prefix_ = where.key;
  while (!files.key_prefix_.empty() && files.key_prefix_.back() == '/') files.key_prefix_.pop_back();
  if (!files.key_prefix_.empty()) files.key_prefix_ += '/';
  TRY_ASSIGN(files.folder_, fresh_layer_folder(call, files.settings_));
  files.write_dir_ = files.folder_ / files.bucket_ / files.key_prefix_;
  std::error_code ec;
  fs::create_directories(files.write_dir_, ec);
  return files;
}

Result<fs::path> IcebergTableFiles::local(const std::string& location) {
  if (!remote_) return iceberg_local_file(write_dir_, location_, location);
  if (!is_s3_location(location))
    return config_error(fmt::format("the table at {} names {}, which is not in its store", location_, location));
  const StoreLocation where = split_store_location(location);
  if (where.bucket != bucket_ || !where.key.starts_with(key_prefix_))
    return config_error(fmt::format("the file {} lies outside the table's location {}", location, location_));
  TRY_ASSIGN(const fs::path file, layer_file_path(settings_, folder_, where.bucket + "/" + where.key, location));
  std::error_code ec;
  if (fs::exists(file, ec)) return file;  // fetched already, or written by this stage
  const BodySender get = store_object_sender(StoreConnection{ObjectStore::S3, config_, {}}, where.bucket, where.key);
  TRY(fetch_body_to_file(settings_, get, file, location, std::nullopt, call_->ctx.cancel.get()));
  return file;
}

IcebergLocalFile IcebergTableFiles::reader() {
  return [this](const std::string& location) { return local(location); };
}

Result<void> IcebergTableFiles::publish(const std::vector<fs::path>& files) {
  if (!remote_) return {};
  for (const fs::path& file : files) {
    const fs::path inside = file.lexically_relative(write_dir_);
    const std::string key = key_prefix_ + inside.generic_string();
    auto stored = upload_file_whole(config_, bucket_, key, file, settings_.part_size, "application/octet-stream",
                                    call_->ctx.cancel.get());
    if (!stored) {
      EngineError error = std::move(stored.error().error);
      if (stored.error().left_behind && error.kind() != ErrorKind::Cancelled)
        error = EngineError::query(fmt::format("{}. {}", error.message(), *stored.error().left_behind));
      return std::unexpected(std::move(error));
    }
    uploaded_.push_back(key);
  }
  return {};
}

void IcebergTableFiles::withdraw() {
  for (const std::string& key : uploaded_) (void)s3_delete_object(config_, bucket_, key);
  uploaded_.clear();
}

}  // namespace sorbel
