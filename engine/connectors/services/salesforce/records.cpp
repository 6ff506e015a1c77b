#include "engine/connectors/services/salesforce/records.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/services/service_http.h"

namespace sorbel {

namespace {

const Json* sf_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string sf_text_member(const Json& value, std::string_view key) {
  const Json* member = sf_member(value, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

SalesforceRecordResult sf_element_result(const Json& element) {
  SalesforceRecordResult result;
  const Json* success = sf_member(element, "success");
  result.success = success != nullptr && success->is_boolean() && success->get<bool>();
  if (const Json* id = sf_member(element, "id"); id != nullptr && id->is_string()) result.id = id->get<std::string>();
  if (result.success) return result;
  const Json* errors = sf_member(element, "errors");
  if (errors == nullptr || !errors->is_array() || errors->empty()) {
    result.message = "unknown error";
    return result;
  }
  result.code = sf_text_member(errors->front(), "statusCode");
  result.message = sf_text_member(errors->front(), "message");
  return result;
}

}  // namespace

Result<std::vector<Json>> salesforce_update_records(std::span<const JsonValue> rows, std::string_view operation,
                                                    std::string_view object, std::string_view id_field) {
  const bool update = operation == "update";
  std::vector<Json> records;
  records.reserve(rows.size());
  for (const JsonValue& boxed : rows) {
    const Json& row = boxed.get();
    Json record = Json::object();
    record["attributes"] = Json{{"type", std::string(object)}};
    if (row.is_object())
      for (auto it = row.begin(); it != row.end(); ++it)
        if (it.key() != "attributes") record[it.key()] = it.value();
    if (update) {
      const Json* id = sf_member(row, id_field);
      if (id == nullptr || id->is_null())
        return query_error(fmt::format("salesforce update: row missing id field '{}'", id_field));
      Json id_value = *id;
      record.erase(std::string(id_field));
      record.erase("Id");
      record["Id"] = std::move(id_value);
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<std::string>> salesforce_delete_ids(std::span<const JsonValue> rows, std::string_view id_field) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const JsonValue& row : rows) {
    const Json* id = sf_member(row.get(), id_field);
    if (id == nullptr || !id->is_string())
      return query_error(fmt::format("salesforce delete: row missing id field '{}'", id_field));
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

SalesforceRecordResult salesforce_failed_result(std::string code, std::string message) {
  return SalesforceRecordResult{std::move(code), std::move(message), std::nullopt, false};
}

std::vector<SalesforceRecordResult> salesforce_fail_batch(std::size_t count, std::string_view code,
                                                          std::string_view message) {
  return std::vector<SalesforceRecordResult>(count,
                                             salesforce_failed_result(std::string(code), std::string(message)));
}

std::vector<SalesforceRecordResult> salesforce_reply_results(std::string_view body, std::size_t records) {
  auto parsed = parse_json_text(body);
  if (!parsed)
    return salesforce_fail_batch(records, "UNPARSEABLE_RESPONSE",
                                 fmt::format("unparseable response: {}", service_body_prefix(body, 200)));
  if (!parsed->is_array()) {
    const Json* message = sf_member(*parsed, "message");
    return salesforce_fail_batch(records, "API_ERROR",
                                 message != nullptr && message->is_string() ? message->get<std::string>()
                                                                            : "unexpected non-array response");
  }
  std::vector<SalesforceRecordResult> results;
  results.reserve(std::max(records, parsed->size()));
  for (const Json& element : *parsed) results.push_back(sf_element_result(element));
  while (results.size() < records)
    results.push_back(salesforce_failed_result("MISSING_RESULT", "no result entry returned for this record"));
  return results;
}

std::vector<std::string> salesforce_error_texts(std::span<const SalesforceRecordResult> results) {
  std::vector<std::string> texts;
  for (const SalesforceRecordResult& r : results) {
    if (r.success) continue;
    texts.push_back(r.code.empty() ? r.message : fmt::format("{}: {}", r.code, r.message));
  }
  return texts;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_header_line(std::span<const std::string> quoted_columns, std::span<const std::string_view> extra) {
  std::string line;
  bool first = true;
  auto add = [&](std::string_view name) {
    if (!first) line += ',';
    first = false;
    line += name;
  };
  for (const std::string& column : quoted_columns) add(column);
  for (std::string_view name : extra) add(name);
  line += '\n';
  return line;
}

std::string salesforce_result_stem(std::string_view object, std::string_view operation) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("{}_{}_{}", sanitize_path_segment(object), sanitize_path_segment(operation),
                     std::string_view(stamp, n));
}

}  // namespace sorbel
