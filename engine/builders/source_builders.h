#pragma once
// Queries of the sources that DuckDB reads itself and that are not plain reader calls: object
// stores, the artifact listing, saved model cards and DuckLake table changes.

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

// "s3" for src.minio / src.r2 / src.b2, otherwise the id without "src.".
std::string cloud_storage_kind(std::string_view component_id);

// The object's URL: "path" as written when not empty, else (only when "path" is absent) "url"
// when not empty, else "{scheme}{bucket}/{key}" with the key's leading "/" removed, else empty.
// The scheme is s3://, gs://, az:// by the storage kind, https:// for any other kind.
std::string cloud_object_url(std::string_view storage_kind, const Json& props);
// The format word of a cloud read: "json" for a JSON shape word in "format", another "format"
// word trimmed and lower-cased as it is, else parquet / json / tsv / csv by the URL's ending.
std::string cloud_source_format(const Json& props, std::string_view url);

// The object's URL (cloud_object_url), its format (cloud_source_format), and the reader of that
// format over a copy of the properties whose "path" is the URL.
// Errors (Unsupported): an unrecognised format, Avro or ORC, the BIG5 refusal of CSV reads.
Result<std::string> build_cloud_source_sql(std::string_view storage_kind, const Json& props,
                                           const std::vector<Column>& declared);

// One row per file (uri, name, media_type, size_bytes, sha256, modified_at) through read_blob.
std::string build_artifact_sql(const Json& props);
// read_json_auto of <path>/<name>/<version>.json; error without "model".
std::expected<std::string, std::string> build_model_card_sql(const Json& props);
// ducklake_table_changes of the catalog attached as sorbel_src between two snapshots.
std::string build_ducklake_diff_sql(const Json& props);

}  // namespace sorbel
