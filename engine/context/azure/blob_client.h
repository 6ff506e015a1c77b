#pragma once
// A small client for Azure Blob Storage: its REST API over the shared outbound agent, no SDK.
// Requests are signed with the account key (Shared Key) or carry a shared access signature
// (SAS); a connection without either goes out anonymous (a public container). The operations
// the object-store layer needs: Get Blob streamed to a sink, List Blobs under a prefix, Put Blob,
// and Put Block with Put Block List for large writes (blocks stay invisible until the list that
// commits them, so a write that fails part-way leaves nothing at the blob).
//
// Every failure is a Query error naming the operation, the container and the blob; nothing here
// retries or follows a redirect, and no message holds the key or the signature. All functions
// are safe to call from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/context/aws/sigv4.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"

namespace sorbel {

// The public cloud's suffix of storage endpoints: "https://{account}.blob.{suffix}".
inline constexpr std::string_view kAzurePublicEndpointSuffix = "core.windows.net";

// One Blob service connection. Filled from a node's properties or a connection string
// elsewhere; the client only reads it.
struct AzureBlobConfig {
  std::string account;
  // The account key, base64 as the portal shows it; never part of any message or log line.
  std::string key;
  // A shared access signature: the query text without "?" (sv=...&sig=...); never shown.
  std::string sas;
  // The Blob service's address without a trailing "/": "https://{account}.blob.core.windows.net"
  // for the public cloud, or an emulator's or private endpoint's, which may carry a path
  // ("http://127.0.0.1:10000/devstoreaccount1").
  std::string endpoint;
};

// "https://{account}.blob.{suffix}".
std::string azure_blob_endpoint(std::string_view account, std::string_view suffix = kAzurePublicEndpointSuffix);

// A storage connection string: "Key=Value" pairs separated by ";" (keys in any letter case):
// AccountName, AccountKey, SharedAccessSignature, BlobEndpoint, DefaultEndpointsProtocol
// (https unless given) and EndpointSuffix (the public suffix unless given). Errors (Config, never
// quoting the text): "the storage connection string has no account name or blob endpoint",
// "the storage connection string's part {n} is not Key=Value".
Result<AzureBlobConfig> parse_azure_connection_string(std::string_view text);

// One request to the Blob service.
struct AzureBlobRequest {
  std::string method = "GET";
  std::string container;
  // The blob's name as stored (not encoded); empty for a container request.
  std::string blob;
  // Query parameters as (name, value), not encoded: the client encodes and signs them.
  std::vector<std::pair<std::string, std::string>> query;
  // Further headers to send; "x-ms-*" ones are signed, "content-type" too.
  HeaderList headers;
  std::string_view body;
  // Used in error texts: "GetBlob", "PutBlock 3", ...
  std::string operation;
  // Receives the body of a 2xx answer instead of HttpResponse::body (see HttpRequest).
  std::function<bool(std::string_view)> body_sink;
  // Stops the transfer, as HttpRequest::stop does.
  const std::atomic<bool>* stop = nullptr;
};

// The address of a request: endpoint, "/{container}", "/{blob}" (each segment of the blob's
// name encoded, "/" kept), "?" and the encoded query in the given order, then the SAS.
std::string azure_blob_url(const AzureBlobConfig& config, const AzureBlobRequest& request);

// The Shared Key headers of a request sent at `now`: x-ms-date, x-ms-version and the
// Authorization "SharedKey {account}:{signature}" over the canonical form of the method, the
// standard headers in `headers`, the x-ms-* headers and the resource ("/{account}{url path}"
// with the query parameters, names lower-cased and sorted). `content_length` is the body's size.
// Error (Config): "the storage account key is not base64".
Result<HeaderList> azure_shared_key_headers(std::chrono::system_clock::time_point now, const AzureBlobConfig& config,
                                            const AzureBlobRequest& request, std::uint64_t content_length);

// Signs (or not: SAS and anonymous) and sends the request through the shared agent. A 2xx body
// without a body_sink is kept up to 32 MiB ("... : the answer is larger than {n} bytes" past
// it). Returns the answer when its status is 200-299; otherwise the Query error
// "azure {operation} {container}/{blob}: HTTP {status}: {the service's Message, else its Code,
// else the first 200 characters}" or "azure {operation} {container}/{blob}: {transport error}".
Result<HttpResponse> azure_blob_send(const AzureBlobConfig& config, const AzureBlobRequest& request);

// One entry of a listing.
struct AzureBlobEntry {
  std::string name;
  std::optional<std::uint64_t> size;
};

// List Blobs of the names under `prefix`, across pages, stopping once `limit` entries are
// collected (a page asks for at most 5000). Errors: those of azure_blob_send (operation
// "ListBlobs", the prefix in the place of the blob), and "azure ListBlobs {container}/{prefix}:
// the listing is not XML the service writes: {reason}".
Result<std::vector<AzureBlobEntry>> azure_list_blobs(const AzureBlobConfig& config, std::string_view container,
                                                     std::string_view prefix, std::uint64_t limit);

// Put Blob: the whole body as a block blob, applied whole or not at all.
Result<void> azure_put_blob(const AzureBlobConfig& config, std::string_view container, std::string_view blob,
                            std::string_view body, std::string_view content_type);

// The id of block `number`: the base64 of its zero-padded decimal digits, so that every id of a
// blob has the same length, as the service requires.
std::string azure_block_id(std::uint32_t number);

// Put Block: one uncommitted block, invisible until Put Block List names it.
Result<void> azure_put_block(const AzureBlobConfig& config, std::string_view container, std::string_view blob,
                             std::string_view block_id, std::string_view bytes);

// Put Block List: commits the blocks, in this order, as the blob's content.
Result<void> azure_put_block_list(const AzureBlobConfig& config, std::string_view container, std::string_view blob,
                                  const std::vector<std::string>& block_ids, std::string_view content_type);

}  // namespace sorbel
