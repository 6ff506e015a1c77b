#pragma once
// src.dynamodb: reads a whole DynamoDB table with Scan, page by page (Limit, then
// ExclusiveStartKey from each answer's LastEvaluatedKey), each request signed with Signature
// Version 4 and sent through the shared HTTP agent, and lands the items as rows, their typed
// attribute values turned into plain JSON (dynamodb_attr.h). A scan that reaches its page cap
// while more remains lands nothing.
//
// The endpoint is SORBEL_DYNAMODB_ENDPOINT (default https://dynamodb.{region}.amazonaws.com,
// "{region}" standing for the stage's region).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct NativeCall;

inline constexpr std::string_view kDynamoDbScanTarget = "DynamoDB_20120810.Scan";

struct DynamoDbSourceSettings {
  std::string relation;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string table_name;
  std::optional<std::string> session_token;  // absent or empty: no token
  std::uint64_t limit_per_page = 1000;
  std::uint64_t max_pages = 100;
};

// The record the node compiler writes: {"node_id", "region", "access_key_id",
// "secret_access_key", "table_name", "session_token" (text or null), "limit_per_page",
// "max_pages"}; a count that is missing or 0 takes its default.
DynamoDbSourceSettings dynamodb_source_settings_from_json(const Json& settings);

// One Scan request body: {"TableName", "Limit"} and, when given, "ExclusiveStartKey".
Json dynamodb_scan_body(const DynamoDbSourceSettings& settings, const Json* start_key);

// The executor of src.dynamodb. Summary "dynamodb: scanned {rows} row(s) from {table}
// ({pages} page(s)) -> {relation}". Errors: Config for a missing setting or a region that is
// not a region name; Cancelled at the start or before a page; max_pages_error("dynamodb", ...)
// when the cap is reached while the last answer still had a LastEvaluatedKey; Query
// "dynamodb transport: {}", "dynamodb HTTP {status}: {body}", "dynamodb parse: {}"; the
// landing's errors (a scan that found no item: the zero-record message).
Result<std::string> run_dynamodb_source(const NativeCall& call);

}  // namespace sorbel
