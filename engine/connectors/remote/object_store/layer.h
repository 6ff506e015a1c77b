#pragma once
// What the engine's object-store layer shares between its stages (object sources and sinks,
// the dataset hub's source): the stage's private folder in the run's folder, fetching one
// answer's body into a file of it as the bytes arrive, the keys of a connection that takes them
// from the environment, and running the node's SQL over the folder.
//
// The run names the node before every message; none holds a credential or the run folder's path.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "engine/context/http/agent.h"
#include "engine/context/s3/signing.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/layers/object_store_compiler.h"

namespace sorbel {

// The most objects one stage fetches for a pattern.
inline constexpr std::uint64_t kMaxLayerObjects = 100'000;

// "{run folder}/objects-{n}-{node id made of letters, digits, - and _}", created empty (mode
// 0700) for this attempt: what an earlier attempt left there is removed first. It goes with the
// run's folder when the run ends. Error (Query): "creating the folder for the fetched objects:
// {reason}".
Result<std::filesystem::path> fresh_layer_folder(const NativeCall& call, const ObjectLayerSettings& settings);

// The folder path for `relative` (an object key or a dataset path) below `folder`: the path's
// segments as they are, refused (Query "{shown} cannot be stored in a local folder: its name
// holds a '.' or '..' segment") when one would leave or stay in place, and the folders between
// created.
Result<std::filesystem::path> layer_file_path(const ObjectLayerSettings& settings, const std::filesystem::path& folder,
                                              std::string_view relative, std::string_view shown);

// Sends one request whose 2xx body goes to `sink` piece by piece (returning false stops the
// transfer); the answer, or the request's failure as the message of its protocol.
using BodySender = std::function<Result<HttpResponse>(const std::function<bool(std::string_view)>& sink)>;

// Creates `file` exclusively (mode 0600, never through a link) and writes the body `send`
// receives into it as it arrives, so that no body is ever held in memory whole. Returns the
// bytes written. `file` is removed on any failure. Errors: the sender's error; Query "{shown}: the answer ended after {n} of its {m} bytes" when the body
// is shorter than its Content-Length or than `expected` (a listing's size); Query "writing the
// copy of {shown}: {reason}"; Cancelled when `cancel` is set.
Result<std::uint64_t> fetch_body_to_file(const ObjectLayerSettings& settings, const BodySender& send,
                                         const std::filesystem::path& file, std::string_view shown,
                                         std::optional<std::uint64_t> expected, const std::atomic<bool>* cancel);

// The sender of a plain GET of `url` with `headers` through the shared agent (its redirect and
// policy rules, credentials dropped on a hop to another origin when `drop_credentials_across`).
// Errors (Query): "http GET {shown}: {transport error}", "http GET {shown}: HTTP {status}:
// {first 200 characters of the body}", with `redact` (a token) never shown.
BodySender http_get_sender(std::string url, HeaderList headers, bool drop_credentials_across, std::string shown,
                           std::string redact);

// The store connection of a stage: its settings' S3 connection, with the keys of the
// environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN) for a node set to
// take them from there. A file node on s3:// without a connection of its own takes the
// environment's keys when both are set (and AWS_REGION or AWS_DEFAULT_REGION, and
// AWS_ENDPOINT_URL), else goes anonymous, as one on gs:// always does. Error (Config): "cloudAuth is 'environment', but AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY are not both set".
Result<S3ClientConfig> layer_store_config(const ObjectLayerSettings& settings);

// The Azure Blob connection of a stage: its settings' one; for a node set to take its keys from
// the environment, AZURE_STORAGE_CONNECTION_STRING, else AZURE_STORAGE_KEY or
// AZURE_STORAGE_SAS_TOKEN for the account named (AZURE_STORAGE_ACCOUNT when the node names
// none). A file node without a connection of its own takes the environment's in the same way
// when it holds one, else goes anonymous. Errors (Config): "cloudAuth is 'environment', but
// neither AZURE_STORAGE_CONNECTION_STRING nor AZURE_STORAGE_KEY or AZURE_STORAGE_SAS_TOKEN is
// set", "{url} names no storage account: set accountName, a connection string or an endpoint",
// parse_azure_connection_string's.
Result<AzureBlobConfig> layer_azure_config(const ObjectLayerSettings& settings);

// The connection to a stage's store: S3 (Cloud Storage through its interoperable S3 interface)
// or, for ObjectStore::Azure, Azure Blob Storage.
struct StoreConnection {
  ObjectStore store = ObjectStore::S3;
  S3ClientConfig s3;
  AzureBlobConfig azure;
};
// layer_azure_config for a stage on Azure Blob Storage, else layer_store_config; their errors.
Result<StoreConnection> layer_store_connection(const ObjectLayerSettings& settings);

// The sender of a GET of object `key` of `bucket` (an Azure container) in the store: GetObject
// or Get Blob, the body to the sink. Errors: the store client's.
BodySender store_object_sender(const StoreConnection& store, std::string bucket, std::string key);

// One object of a listing: its key and, when the listing gives one, its size.
struct StoreEntry {
  std::string key;
  std::optional<std::uint64_t> size;
};
// The objects under `prefix` of `bucket`, in the store's order, at most `limit` of them (ask
// for one more than wanted to tell a listing cut short); folder entries (keys ending in "/")
// are left out. Errors: the store client's listing errors.
Result<std::vector<StoreEntry>> list_store_objects(const StoreConnection& store, std::string_view bucket,
                                                   std::string_view prefix, std::uint64_t limit);

// Runs the stage's SQL with kObjectLayerMarker replaced by `folder`. DuckDB's errors come back
// with the folder's path shown as `remote_root` ("s3://bucket", the web address's folder ...),
// so that a message names the object, not a file of the run.
Result<std::string> run_layer_sql(const NativeCall& call, const ObjectLayerSettings& settings,
                                  const std::filesystem::path& folder, std::string_view remote_root);

// An s3:// (s3a://), gs:// (gcs://) or az:// (azure://) location: its bucket (an Azure
// container) and key (or key pattern), and the scheme as messages show it ("s3://", "gs://" or
// "az://").
struct StoreLocation {
  std::string scheme;
  std::string bucket;
  std::string key;
};
StoreLocation split_store_location(std::string_view url);

// "{n} object(s), {size}" for summaries.
std::string fetched_summary(std::uint64_t objects, std::uint64_t bytes);

}  // namespace sorbel
