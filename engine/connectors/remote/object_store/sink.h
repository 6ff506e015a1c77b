#pragma once
// The object-store sinks of the engine's own layer (run_object_sink: snk.s3, snk.minio, snk.r2,
// snk.b2, snk.gcs where httpfs cannot be loaded): DuckDB writes the file with the node's own COPY
// into the stage's folder (object_store/layer.h), then the file goes to the store whole or not at all:
// one PUT when it fits in a part, else a multipart upload in parts of the stage's part size (the
// most that is held in memory), completed only after the last part went through and aborted on
// any failure or stop, so that nothing of it is ever visible at the target.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/context/s3_signing.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Stores the local `file` as bucket/key, as described above; `cancel` (may be null) stops it
// between parts and aborts the upload. Returns the bytes stored. Errors (Query): the store's
// ("s3 UploadPart 2 {bucket}/{key}: HTTP 500: ..."); when aborting fails too, "{error}. The parts already uploaded could NOT be cleaned up ({abort error}); they
// stay billed until upload id {id} is aborted or the bucket's lifecycle rule removes them";
// "reading {file name}: {reason}"; Cancelled.
Result<std::uint64_t> upload_file_whole(const S3ClientConfig& config, std::string_view bucket, std::string_view key,
                                        const std::filesystem::path& file, std::uint64_t part_size,
                                        std::string_view content_type, const std::atomic<bool>* cancel);

// Summary "{store}: wrote {url} ({size})". Errors: DuckDB's error of the COPY,
// upload_file_whole's, layer_store_config's.
Result<std::string> run_object_sink(const NativeCall& call);

}  // namespace sorbel
