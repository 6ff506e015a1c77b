#include "engine/connectors/remote/object_store/layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/byte_size.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/connectors/remote/remote_files.h"
#include "engine/context/azure/blob_client.h"
#include "engine/context/process_env.h"
#include "engine/context/s3/client.h"
#include "engine/context/s3/objects.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_folder_sequence{0};

std::string folder_word(std::string_view node_id) {
  std::string out;
  for (char c : node_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? std::string("node") : out;
}

std::optional<std::string> nonblank_env(const char* name) {
  std::optional<std::string> v = get_env_var(name);
  if (!v || trim_view(*v).empty()) return std::nullopt;
  return std::string(trim_view(*v));
}

}  // namespace

Result<fs::path> fresh_layer_folder(const NativeCall& call, const ObjectLayerSettings& settings) {
  const fs::path folder = fs::path(call.database).parent_path() /
                          fmt::format("objects-{}-{}", g_folder_sequence.fetch_add(1), folder_word(settings.node_id));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (::mkdir(folder.c_str(), 0700) != 0)
    return query_error(fmt::format("creating the folder for the fetched objects: {}",
                                   std::strerror(errno)));
  return folder;
}

Result<fs::path> layer_file_path(const ObjectLayerSettings& settings, const fs::path& folder, std::string_view relative,
                                 std::string_view shown) {
  fs::path out = folder;
  std::string_view rest = relative;
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "." || part == "..")
      return query_error(fmt::format("{} cannot be stored in a local folder: its name holds a '.' or '..' segment", shown));
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty())
    return query_error(fmt::format("{} names no object", shown));
  for (std::string_view part : parts) out /= std::string(part);
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (ec)
    return query_error(fmt::format("{} cannot be stored in a local folder: {}", shown,
                                   ec.message()));
  return out;
}

Result<std::uint64_t> fetch_body_to_file(const ObjectLayerSettings& settings, const BodySender& send, const fs::path& file,
                                         std::string_view shown, std::optional<std::uint64_t> expected,
                                         const std::atomic<bool>* cancel) {
  auto local_failure = [&](std::string_view reason) {
    return query_error(fmt::format("writing the copy of {}: {}", shown, reason));
  };
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return local_failure(std::strerror(errno));
  struct RemoveUnlessKept {
    const fs::path& file;
    bool keep = false;
    ~RemoveUnlessKept() {
      std::error_code ec;
      if (!keep) fs::remove(file, ec);
    }
  } guard{file};
  std::uint64_t bytes = 0;
  std::string write_error;
  auto sink = [&](std::string_view piece) {
    if (cancel != nullptr && cancel->load()) return false;
    if (auto written = write_all_fd(fd.get(), piece); !written) {
      write_error = written.error();
      return false;
    }
    bytes += piece.size();
    return true;
  };
  Result<HttpResponse> answer = send(sink);
  const int closed = fd.close();
  if (cancel != nullptr && cancel->load()) return cancelled_error();
  if (!write_error.empty()) return local_failure(write_error);
  if (!answer && answer.error().kind() == ErrorKind::Cancelled) return cancelled_error();
  if (!answer) return query_error(answer.error().message());
  if (closed != 0) return local_failure(std::strerror(errno));
  std::optional<std::uint64_t> declared = expected;
  if (auto length = answer->header("content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) declared = n;
  }
  if (declared && *declared != bytes)
    return query_error(fmt::format("{}: the answer ended after {} of its {} bytes", shown,
                                   bytes, *declared));
  guard.keep = true;
  return bytes;
}

BodySender http_get_sender(std::string url, HeaderList headers, bool drop_credentials_across, std::string shown,
                           std::string redact) {
  return [url = std::move(url), headers = std::move(headers), drop_credentials_across, shown = std::move(shown),
          redact = std::move(redact)](const std::function<bool(std::string_view)>& sink) -> Result<HttpResponse> {
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    request.drop_credentials_across_origins = drop_credentials_across;
    request.body_sink = sink;
    auto hide = [&](std::string text) {
      if (!redact.empty()) replace_all(text, redact, "***");
      return text;
    };
    auto answer = http_agent().send(request);
    if (!answer) {
      if (answer.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
      return query_error(hide(fmt::format("http GET {}: {}", shown, answer.error().message)));
    }
    if (answer->status < 200 || answer->status > 299) {
      const std::string body = is_valid_utf8(answer->body) ? std::string(utf8_prefix(answer->body, 200)) : std::string();
      return query_error(hide(fmt::format("http GET {}: HTTP {}{}{}", shown, answer->status, body.empty() ? "" : ": ",
                                          trim_view(body))));
    }
    return std::move(*answer);
  };
}

Result<S3ClientConfig> layer_store_config(const ObjectLayerSettings& settings) {
  S3ClientConfig config = settings.access.s3.value_or(S3ClientConfig{});
  if (!settings.environment_keys && !settings.environment_fallback) return config;
  // The environment's keys are AWS's: a Cloud Storage file node lent none goes anonymous.
  if (!settings.environment_keys && settings.store != ObjectStore::S3) return config;
  // A file node's store is the environment's: where it answers as well as its keys.
  if (settings.environment_fallback && settings.store == ObjectStore::S3) {
    if (auto region = nonblank_env("AWS_REGION").or_else([] { return nonblank_env("AWS_DEFAULT_REGION"); }))
      config.region = *region;
    if (auto endpoint = nonblank_env("AWS_ENDPOINT_URL")) {
      std::string_view e = *endpoint;
      config.use_tls = !e.starts_with("http://");
      if (const std::size_t scheme = e.find("://"); scheme != std::string_view::npos) e.remove_prefix(scheme + 3);
      while (e.ends_with('/')) e.remove_suffix(1);
      config.endpoint = std::string(e);
      config.url_style = "path";
    }
  }
  std::optional<std::string> key = nonblank_env("AWS_ACCESS_KEY_ID");
  std::optional<std::string> secret = nonblank_env("AWS_SECRET_ACCESS_KEY");
  if (!key || !secret) {
    if (settings.environment_fallback) return config;
    return config_error("cloudAuth is 'environment', but AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");
  }
  config.access_key = *key;
  config.secret_key = *secret;
  config.session_token = nonblank_env("AWS_SESSION_TOKEN");
  return config;
}

Result<AzureBlobConfig> layer_azure_config(const ObjectLayerSettings& settings) {
  AzureBlobConfig config = settings.azure.value_or(AzureBlobConfig{});
  if (settings.environment_keys || settings.environment_fallback) {
    if (auto text = nonblank_env("AZURE_STORAGE_CONNECTION_STRING")) {
      TRY_ASSIGN(AzureBlobConfig from_env, parse_azure_connection_string(*text));
      // The node's account and endpoint stand; the environment lends the credential.
      if (!settings.azure) return from_env;
      config.key = from_env.key;
      config.sas = from_env.sas;
    } else {
      if (config.account.empty())
        if (auto account = nonblank_env("AZURE_STORAGE_ACCOUNT")) config.account = *account;
      auto key = nonblank_env("AZURE_STORAGE_KEY");
      auto sas = nonblank_env("AZURE_STORAGE_SAS_TOKEN");
      if (key) config.key = *key;
      if (sas) config.sas = sas->starts_with('?') ? sas->substr(1) : *sas;
      if (!key && !sas && settings.environment_keys)
        return config_error("cloudAuth is 'environment', but neither AZURE_STORAGE_CONNECTION_STRING nor "
                            "AZURE_STORAGE_KEY or AZURE_STORAGE_SAS_TOKEN is set");
    }
  }
  if (config.endpoint.empty()) {
    if (config.account.empty())
      return config_error(fmt::format("{} names no storage account: set accountName, a connection string or an "
                                      "endpoint",
                                      settings.url));
    config.endpoint = azure_blob_endpoint(config.account);
  }
  return config;
}

Result<StoreConnection> layer_store_connection(const ObjectLayerSettings& settings) {
  StoreConnection out;
  out.store = settings.store;
  if (settings.store == ObjectStore::Azure) {
    TRY_ASSIGN(out.azure, layer_azure_config(settings));
  } else {
    TRY_ASSIGN(out.s3, layer_store_config(settings));
  }
  return out;
}

BodySender store_object_sender(const StoreConnection& store, std::string bucket, std::string key) {
  return [store, bucket = std::move(bucket), key = std::move(key)](const std::function<bool(std::string_view)>& sink)
             -> Result<HttpResponse> {
    if (store.store == ObjectStore::Azure) {
      AzureBlobRequest request;
      request.container = bucket;
      request.blob = key;
      request.operation = "GetBlob";
      request.body_sink = sink;
      return azure_blob_send(store.azure, request);
    }
    S3Request request;
    request.method = "GET";
    request.bucket = bucket;
    request.key = key;
    request.operation = "GetObject";
    request.body_sink = sink;
    return s3_send(store.s3, request);
  };
}

Result<std::vector<StoreEntry>> list_store_objects(const StoreConnection& store, std::string_view bucket,
                                                   std::string_view prefix, std::uint64_t limit) {
  std::vector<StoreEntry> out;
  if (store.store == ObjectStore::Azure) {
    TRY_ASSIGN(std::vector<AzureBlobEntry> listed, azure_list_blobs(store.azure, bucket, prefix, limit));
    for (AzureBlobEntry& entry : listed)
      if (!entry.name.ends_with('/')) out.push_back({std::move(entry.name), entry.size});
    return out;
  }
  // S3's listing leaves its folder markers out itself.
  TRY_ASSIGN(std::vector<S3ObjectEntry> listed, s3_list_objects(store.s3, bucket, prefix, limit));
  for (S3ObjectEntry& entry : listed) {
    std::optional<std::uint64_t> size;
    if (entry.size && *entry.size >= 0) size = static_cast<std::uint64_t>(*entry.size);
    out.push_back({std::move(entry.key), size});
  }
  return out;
}

Result<std::string> run_layer_sql(const NativeCall& call, const ObjectLayerSettings& settings, const fs::path& folder,
                                  std::string_view remote_root) {
  // The node's memory limit holds here as in any SQL stage: without it DuckDB would take the
  // fetched copy into memory up to its own default, most of the machine.
  std::string sql = native_session_preamble(call) + settings.sql;
  replace_all(sql, kObjectLayerMarker, sql_path_text(folder));
  auto ran = run_duckdb_cli(call.ctx, call.database, sql, false);
  if (ran) return ran;
  if (ran.error().kind() == ErrorKind::Cancelled) return ran;
  std::string message = ran.error().message();
  replace_all(message, folder.string(), remote_root);
  if (ran.error().kind() == ErrorKind::Config) return config_error(std::move(message));
  if (ran.error().kind() == ErrorKind::Unsupported) return unsupported_error(std::move(message));
  if (ran.error().kind() == ErrorKind::Other) return other_error(std::move(message));
  return query_error(std::move(message));
}

StoreLocation split_store_location(std::string_view url) {
  StoreLocation out;
  const std::size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const std::string scheme = ascii_lower(url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end));
  out.scheme = scheme.starts_with("gs") ? "gs://" : scheme.starts_with("az") ? "az://" : "s3://";
  const std::size_t slash = rest.find('/');
  out.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) out.key = std::string(rest.substr(slash + 1));
  return out;
}

std::string fetched_summary(std::uint64_t objects, std::uint64_t bytes) {
  return fmt::format("{} object{}, {}", objects, objects == 1 ? "" : "s", format_byte_size(bytes));
}

}  // namespace sorbel
