#pragma once
// Statements that let the DuckDB program reach data outside the run database: one
// CREATE SECRET per cloud-storage node (S3 and S3-compatible stores, Google Cloud Storage,
// Azure Blob storage) and the ATTACH of a DuckLake catalog. Callers put them at the head of the
// SQL they send to DuckDB.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

// "s3" for the S3-compatible provider words "minio", "r2" and "b2" (exact case); any other
// name unchanged.
std::string storage_provider_kind(std::string_view name);

// "CREATE OR REPLACE SECRET secret_<name> (...);" for provider "s3", "gcs" or "azureblob"
// (after storage_provider_kind), built from the node's credential properties; every text value
// is quoted as a SQL literal and the name keeps only letters, digits and "_". nullopt when the
// provider is another one or a required credential is missing.
// Error (Config): the text of "useSsl", which DuckDB takes as a bare keyword, is neither true
// nor false.
Result<std::optional<std::string>> cloud_storage_secret_sql(std::string_view provider,
                                                            std::string_view secret_name,
                                                            const Json& properties);

// The secret statements of every storage node (component kind s3, gcs, azureblob, minio, r2 or
// b2, with properties), in document order, each named after its node id. Error: the first
// node's error, naming the node.
Result<std::vector<std::string>> collect_cloud_secret_sql(const std::vector<PipelineNode>& nodes);

// The statements joined by single blanks with one blank after the last; empty for none.
std::string cloud_secret_prelude(const std::vector<std::string>& statements);

// "<extension load>ATTACH 'ducklake:<path>' AS sorbel_src (READ_ONLY, ...); " for a source,
// "... AS sorbel_dst ...; " for a sink, with DATA_PATH, METADATA_SCHEMA and the well-formed
// "attachOptions" pairs (name of letters, digits and "_" not starting with a digit, value not
// blank). Empty when the node has no "path" text.
std::string attach_ducklake_sql(const Json& properties, bool source);

}  // namespace sorbel
