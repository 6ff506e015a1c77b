#include "engine/connectors/services/salesforce/sink.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "engine/base/files/file_text.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/services/service_http.h"
#include "engine/connectors/services/salesforce/session.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// How many failed records the stage's error quotes.
constexpr std::size_t kSfFirstErrors = 5;

struct SfSinkSettings : SalesforceWriteSettings {
  std::uint64_t batch_size = 200;
  bool all_or_none = false;
  bool fail_on_error = true;
};

bool sf_flag(const Json& settings, std::string_view key, bool fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

SfSinkSettings sf_sink_settings(const Json& settings) {
  SfSinkSettings s;
  static_cast<SalesforceWriteSettings&>(s) = salesforce_write_settings(settings);
  if (std::optional<std::uint64_t> n = salesforce_setting_count(settings, "batch_size"))
    s.batch_size = *n >= 1 && *n <= 200 ? *n : 200;
  s.all_or_none = sf_flag(settings, "all_or_none", false);
  s.fail_on_error = sf_flag(settings, "fail_on_error", true);
  return s;
}

struct SfBatchRequest {
  std::string method;
  std::string url;
  std::string body;
};

// The request of one batch, or the error that stops the loop before anything is sent.
Result<SfBatchRequest> sf_batch_request(const SfSinkSettings& s, const std::string& collection,
                                        std::span<const JsonValue> batch) {
  if (s.operation == "delete") {
    TRY_ASSIGN(std::vector<std::string> ids, salesforce_delete_ids(batch, s.id_field));
    // Each id is percent-encoded: an id holding "&" or "#" must not change the request.
    for (std::string& id : ids) id = percent_encode(id);
    return SfBatchRequest{"DELETE",
                          fmt::format("{}?ids={}&allOrNone={}", collection, fmt::join(ids, ","),
                                      s.all_or_none ? "true" : "false"),
                          {}};
  }
  if (s.operation != "insert" && s.operation != "update" && s.operation != "upsert")
    return query_error(fmt::format("salesforce: unsupported operation '{}'", s.operation));
  TRY_ASSIGN(std::vector<Json> records, salesforce_update_records(batch, s.operation, s.object, s.id_field));
  Json body = Json::object();
  body["allOrNone"] = s.all_or_none;
  body["records"] = Json::array();
  for (Json& record : records) body["records"].push_back(std::move(record));
  SfBatchRequest request{"POST", collection, json_to_compact(body)};
  if (s.operation == "update") request.method = "PATCH";
  if (s.operation == "upsert") {
    request.method = "PATCH";
    request.url = fmt::format("{}/{}/{}", collection, percent_encode(s.object),
                              percent_encode(s.external_id_field));
  }
  return request;
}

// Sends every batch in order, appending one result per record to `results`; the error that
// stopped the loop, if any. A request that failed as a whole marks each of its records failed
// before the loop stops, so the result files show them.
Result<void> sf_send_batches(const EngineContext& ctx, const SfSinkSettings& s, const SalesforceSession& session,
                             const std::vector<JsonValue>& rows, std::vector<SalesforceRecordResult>& results) {
  const std::string collection = fmt::format("{}/services/data/{}/composite/sobjects", session.base, s.api_version);
  const std::string authorization = session.authorization();
  for (std::size_t start = 0; start < rows.size(); start += s.batch_size) {
    if (ctx.cancelled()) return cancelled_error();
    const std::size_t count = std::min<std::size_t>(s.batch_size, rows.size() - start);
    const std::span<const JsonValue> batch(rows.data() + start, count);
    TRY_ASSIGN(SfBatchRequest request, sf_batch_request(s, collection, batch));

    HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    http.headers = {{"Authorization", authorization},
                    {"Content-Type", "application/json"},
                    {"Accept", "application/json"}};
    http.body = request.body;
    http.stop = ctx.cancel.get();
    const CappedAnswer answer = send_with_body_cap(http_agent(), std::move(http), kServiceAnswerCap);
    const std::string shown_url = url_for_display(request.url);
    if (!answer.outcome) {
      const std::string message =
          fmt::format("Salesforce HTTP transport to {}: {}", shown_url,
                      answer.stopped() ? std::string("the run was cancelled while the request was in flight")
                                       : answer.transport_text(kServiceAnswerCap));
      std::vector<SalesforceRecordResult> failed = salesforce_fail_batch(count, "HTTP_TRANSPORT", message);
      results.insert(results.end(), failed.begin(), failed.end());
      if (answer.stopped()) return cancelled_error();
      return query_error(message);
    }
    if (answer.outcome->status >= 400) {
      const long status = answer.outcome->status;
      const std::string message = fmt::format("Salesforce HTTP {} from {}: {}", status, shown_url,
                                              service_body_prefix(answer.outcome->body, 300));
      std::vector<SalesforceRecordResult> failed =
          salesforce_fail_batch(count, fmt::format("HTTP_{}", status), message);
      results.insert(results.end(), failed.begin(), failed.end());
      return query_error(message);
    }
    std::vector<SalesforceRecordResult> replied = salesforce_reply_results(answer.outcome->body, count);
    results.insert(results.end(), replied.begin(), replied.end());
  }
  return {};
}

// Writes the success and error files into the results folder, each replaced whole through a
// temporary file and a rename.
Result<void> sf_write_result_files(const SfSinkSettings& s, const std::vector<JsonValue>& rows,
                                   const std::vector<SalesforceRecordResult>& results) {
  const std::filesystem::path dir(*s.results_path);
  const std::string stem = salesforce_result_stem(s.object, s.operation);
  const SalesforceResultTexts texts = salesforce_result_texts(rows, results);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return query_error(fmt::format("salesforce results: create {}: {}", dir.string(), ec.message()));
  for (const auto& [suffix, text] : {std::pair<std::string_view, const std::string*>{"success.csv", &texts.success},
                                     std::pair<std::string_view, const std::string*>{"error.csv", &texts.error}}) {
    const std::filesystem::path file = dir / fmt::format("{}_{}", stem, suffix);
    auto written = write_file_atomically(file, *text, false);
    if (!written)
      return query_error(fmt::format("salesforce results: write {}: {}", file.string(), written.error().code.message()));
  }
  return {};
}

}  // namespace

SalesforceResultTexts salesforce_result_texts(std::span<const JsonValue> rows,
                                              std::span<const SalesforceRecordResult> results) {
  std::vector<std::string> columns;
  std::set<std::string> seen;
  for (const JsonValue& row : rows) {
    if (!row->is_object()) continue;
    for (auto it = row->begin(); it != row->end(); ++it) {
      const std::string& key = it.key();
      if (key == "sf__Id" || key == "sf__StatusCode" || key == "sf__Message") continue;
      if (seen.insert(key).second) columns.push_back(key);
    }
  }
  std::vector<std::string> quoted;
  quoted.reserve(columns.size());
  for (const std::string& column : columns) quoted.push_back(csv_field(column));
  static constexpr std::string_view kSuccessExtra[] = {"sf__Id"};
  static constexpr std::string_view kErrorExtra[] = {"sf__StatusCode", "sf__Message"};
  SalesforceResultTexts texts{csv_header_line(quoted, kSuccessExtra), csv_header_line(quoted, kErrorExtra)};
  const std::size_t paired = std::min(rows.size(), results.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const Json& row = rows[i].get();
    const SalesforceRecordResult& result = results[i];
    std::string& out = result.success ? texts.success : texts.error;
    bool first = true;
    auto cell = [&](std::string_view text) {
      if (!first) out += ',';
      first = false;
      out += csv_field(text);
    };
    for (const std::string& column : columns) {
      const Json* value = nullptr;
      if (row.is_object())
        if (auto it = row.find(column); it != row.end()) value = &*it;
      cell(json_cell_text(value));
    }
    if (result.success) {
      cell(result.id.value_or(""));
    } else {
      cell(result.code);
      cell(result.message);
    }
    out += '\n';
  }
  return texts;
}

Result<std::string> run_salesforce_sink(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  const Json& settings = call.settings.get();
  const SfSinkSettings s = sf_sink_settings(settings);

  TRY_ASSIGN(const std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, call.database,
                                    fmt::format("{}SELECT * FROM {}", call.secrets_sql, quote_ident(s.relation))));
  if (rows.empty()) return fmt::format("salesforce: 0 rows to {} {}", s.operation, s.object);

  TRY_ASSIGN(const SalesforceSession session, salesforce_sign_in(settings, "salesforce"));

  std::vector<SalesforceRecordResult> results;
  results.reserve(rows.size());
  const Result<void> loop = sf_send_batches(ctx, s, session, rows, results);

  const std::size_t succeeded = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const SalesforceRecordResult& r) { return r.success; }));
  const std::size_t failed = results.size() - succeeded;

  // The files are written however the loop ended, so that the records of a failed request are
  // on disk too; a failure to write them is reported only when nothing failed before it.
  if (s.results_path) {
    Result<void> written = sf_write_result_files(s, rows, results);
    if (!written && loop) return std::unexpected(written.error());
  }
  if (!loop) return std::unexpected(loop.error());
  if (failed == 0 || !s.fail_on_error)
    return fmt::format("salesforce {} {}: {} succeeded, {} failed", s.operation, s.object, succeeded, failed);
  std::vector<std::string> texts = salesforce_error_texts(results);
  if (texts.size() > kSfFirstErrors) texts.resize(kSfFirstErrors);
  return query_error(fmt::format("salesforce {} {}: {} succeeded, {} failed. First errors: {}", s.operation, s.object,
                                 succeeded, failed, fmt::join(texts, "; ")));
}

}  // namespace sorbel
