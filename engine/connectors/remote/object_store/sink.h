#pragma once
// The object-store sinks of the engine's own layer (run_object_sink: snk.s3, snk.minio, snk.r2,
// snk.b2, snk.gcs where httpfs cannot be loaded): DuckDB writes the file with the node's own COPY
// into the stage's folder (object_store/layer.h), then the file goes to the store whole or not at all:
// one PUT when it fits in a part, else a multipart upload in parts of the stage's part size (the
// most that is held in memory), completed only after the last part went through and aborted on
// any failure or stop, so that nothing of it is ever visible at the target.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/context/azure/blob_client.h"
#include "engine/context/s3/signing.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// What a failed upload leaves: its error, and what the abort of its multipart upload could not
// clean up at the store (s3_abandon_multipart_upload's sentence; none when nothing is left).
struct UploadFailure {
  EngineError error;
  std::optional<std::string> left_behind;
};

// Stores the local `file` as bucket/key, as described above; `cancel` (may be null) stops it
// between parts and aborts the upload. The request that makes the object appear (the single
// PUT, or the completion of the multipart upload) is sent to its end even once `cancel` is set,
// so that a Cancelled upload has stored nothing. Returns the bytes stored. Errors (Query): the
// store's ("s3 UploadPart 2 {bucket}/{key}: HTTP 500: ..."); "reading {file name}: {reason}";
// Cancelled.
std::expected<std::uint64_t, UploadFailure> upload_file_whole(const S3ClientConfig& config, std::string_view bucket,
                                                              std::string_view key, const std::filesystem::path& file,
                                                              std::uint64_t part_size, std::string_view content_type,
                                                              const std::atomic<bool>* cancel);

// Stores the local `file` as the block blob container/blob: one Put Blob when it fits in a part,
// else one Put Block per part and a Put Block List naming them all, sent only after the last
// part went through. Blocks nobody committed are never part of the blob (the service drops them),
// so a failure or a stop at any point leaves the blob as it was. `cancel` stops it between parts;
// the request that makes the blob appear (the Put Blob, the Put Block List) is sent to its end
// even once `cancel` is set. Returns the bytes stored. Errors (Query): the service's ("azure
// PutBlock {container}/{blob}: HTTP 403: ..."); "reading {file name}: {reason}"; Cancelled.
Result<std::uint64_t> upload_blob_whole(const AzureBlobConfig& config, std::string_view container,
                                        std::string_view blob, const std::filesystem::path& file,
                                        std::uint64_t part_size, std::string_view content_type,
                                        const std::atomic<bool>* cancel);

// Summary "{store}: wrote {url} ({size})". Errors: DuckDB's error of the COPY,
// upload_file_whole's (with ". " and what the abort left behind, when it left something),
// layer_store_config's. Stopped, it says through the call's stop note that nothing was stored
// at the target, and what the abort left behind.
Result<std::string> run_object_sink(const NativeCall& call);

}  // namespace sorbel
