#pragma once
// Remote locations in the path of a file node: which DuckDB extension reads or writes them, and
// which file components name their file in "path", so that a node's needs follow its location
// (a local CSV needs nothing, the same node on s3:// needs httpfs).

#include <optional>
#include <span>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// "httpfs" for s3://, s3a://, gs://, gcs://, http:// and https://, "azure" for az:// and
// azure:// (schemes in any letter case); none for a local path.
std::optional<std::string_view> remote_location_extension(std::string_view location);

// True for the file sources and sinks whose SQL names the file (or, for src.delta, the table
// folder) of their "path" property (src.parquet, src.csv, snk.json, src.excel, ...).
bool is_path_file_component(std::string_view component_id);

// The remote location of such a node: its "path", trimmed, when it is remote; none otherwise
// (a local path, another component).
std::optional<std::string> remote_file_path(std::string_view component_id, const Json& props);

// The properties a run reads from such a node for its remote location: the store's keys and
// where it answers (s3://, gs:// and their spellings: accessKey, secretKey, sessionToken, region,
// endpoint, urlStyle, useSsl, cloudAuth; az://: connectionString, accountName, accountKey,
// sasToken, endpoint, cloudAuth; both lists for a path holding a ${...} placeholder, which may
// name either store once filled). Empty for a local path, a web address and other components.
// The one list that a connection file's merge copies and that the property check accepts.
std::span<const std::string_view> remote_access_property_keys(std::string_view component_id, const Json& props);

}  // namespace sorbel
