#include "engine/connectors/services/dynamodb/source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "engine/base/json/text.h"
#include "engine/base/max_pages_error.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/context/aws/json_request.h"
#include "engine/context/service_endpoint.h"
#include "engine/context/aws/dynamodb_attr.h"
#include "engine/doc/node_props.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

Result<std::string> dynamodb_required(const Json& settings, const char* key, std::string_view property) {
  std::optional<std::string> text = json_get_string(settings, key);
  if (!text || text->empty()) return config_error(fmt::format("src.dynamodb: {} required", property));
  return std::move(*text);
}

std::uint64_t dynamodb_count(const Json& settings, std::string_view key, std::uint64_t fallback) {
  const std::optional<std::uint64_t> n = value_as_u64(find_prop(settings, key));
  return n && *n > 0 ? *n : fallback;
}

// An item as a row: the same attribute names in the same order, each value plain JSON.
Json dynamodb_item_row(const Json& item) {
  if (!item.is_object()) return item;
  Json row = Json::object();
  for (const auto& [name, value] : item.items()) row[name] = dynamodb_attr_to_json(value);
  return row;
}

}  // namespace

DynamoDbSourceSettings dynamodb_source_settings_from_json(const Json& settings) {
  DynamoDbSourceSettings out;
  out.relation = json_get_string(settings, "node_id").value_or("");
  out.region = json_get_string(settings, "region").value_or("");
  out.access_key_id = json_get_string(settings, "access_key_id").value_or("");
  out.secret_access_key = json_get_string(settings, "secret_access_key").value_or("");
  out.table_name = json_get_string(settings, "table_name").value_or("");
  if (std::optional<std::string> token = json_get_string(settings, "session_token"); token && !token->empty())
    out.session_token = std::move(*token);
  out.limit_per_page = dynamodb_count(settings, "limit_per_page", 1000);
  out.max_pages = dynamodb_count(settings, "max_pages", 100);
  return out;
}

Json dynamodb_scan_body(const DynamoDbSourceSettings& settings, const Json* start_key) {
  Json body = Json::object();
  body["TableName"] = settings.table_name;
  body["Limit"] = settings.limit_per_page;
  if (start_key != nullptr) body["ExclusiveStartKey"] = *start_key;
  return body;
}

Result<std::string> run_dynamodb_source(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return cancelled_error();
  const Json& raw = call.settings.get();
  DynamoDbSourceSettings settings = dynamodb_source_settings_from_json(raw);
  if (settings.relation.empty()) settings.relation = std::string(call.relation);
  AwsJsonCredentials credentials;
  TRY_ASSIGN(credentials.region, dynamodb_required(raw, "region", "region"));
  TRY_ASSIGN(credentials.access_key_id, dynamodb_required(raw, "access_key_id", "accessKeyId"));
  TRY_ASSIGN(credentials.secret_access_key, dynamodb_required(raw, "secret_access_key", "secretAccessKey"));
  TRY(dynamodb_required(raw, "table_name", "tableName"));
  credentials.session_token = settings.session_token;
  TRY_ASSIGN(const AwsJsonEndpoint endpoint,
             aws_json_endpoint("src.dynamodb", credentials.region, ctx.settings.dynamodb_endpoint,
                               kDynamoDbDefaultEndpoint, "SORBEL_DYNAMODB_ENDPOINT"));

  std::vector<JsonValue> rows;
  std::optional<Json> start_key;
  std::uint64_t pages = 0;
  for (;;) {
    if (ctx.cancelled()) return cancelled_error();
    // Reached only when the previous answer still had a LastEvaluatedKey: more may remain.
    if (pages >= settings.max_pages)
      return std::unexpected(max_pages_error("dynamodb", settings.max_pages, rows.size()));
    const std::string body = json_to_compact(dynamodb_scan_body(settings, start_key ? &*start_key : nullptr));
    TRY_ASSIGN(const JsonValue answer, aws_json_call(endpoint, credentials, "dynamodb", kDynamoDbScanTarget, body,
                                                     AwsJsonStatusText::WithoutTarget, ctx.cancel.get()));
    ++pages;
    const Json& page = answer.get();
    if (!page.is_object()) break;
    if (auto items = page.find("Items"); items != page.end() && items->is_array())
      for (const Json& item : *items) rows.emplace_back(dynamodb_item_row(item));
    auto next = page.find("LastEvaluatedKey");
    // A null key is no key: sending it back would ask for the first page again.
    if (next == page.end() || next->is_null()) break;
    start_key = *next;
  }

  TRY(spill_rows_untyped(ctx, call.database, settings.relation, rows));
  return fmt::format("dynamodb: scanned {} row(s) from {} ({} page(s)) -> {}", rows.size(), settings.table_name,
                     pages, settings.relation);
}

}  // namespace sorbel
