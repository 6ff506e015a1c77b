#pragma once
// Delta tables in an object store for src.delta (engine/connectors/lakehouse/delta/source.h):
// the table's log and the files its snapshot reads, fetched one at a time into a folder of the
// run's private folder by the object-store layer's clients (S3 and Cloud Storage, Azure Blob),
// each body streamed to disk as it arrives. The log is listed once; a file is fetched the first
// time the reader asks for it, so only the newest checkpoint, the commits after it, the live
// data files and their deletion vectors are ever read.

#include <memory>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/connectors/lakehouse/delta/table_files.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The mirror of the table at `url` (s3://, gs:// or az://), whose connection `store` holds (the
// layer's settings, object_layer_settings). Errors: the connection's (layer_store_config,
// layer_azure_config); when the reader asks, the store's ("s3 LIST ...", "azure GetBlob ...") and
// "the keys under {url}/_delta_log/ are more than {n}, the most one read lists".
Result<std::unique_ptr<DeltaTableFiles>> open_delta_mirror(const NativeCall& call, const Json& store, std::string_view url);

}  // namespace sorbel
