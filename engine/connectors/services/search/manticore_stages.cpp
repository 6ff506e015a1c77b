#include "engine/connectors/services/search/manticore_stages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/max_pages_error.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/services/search/requests.h"
#include "engine/connectors/services/search/settings_internal.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kManticoreDefaultLimit = 1000;
constexpr std::uint64_t kManticoreDefaultMaxPages = 100;
constexpr std::uint64_t kManticoreDefaultBatch = 1000;
// The server keeps this many matches per search unless the request asks for more
// (max_matches); a window that ends past it must ask, or the server refuses the offset.
constexpr std::uint64_t kManticoreDefaultMaxMatches = 1000;

struct ManticoreAuth {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

ManticoreAuth manticore_auth(const Json& settings) {
  return {search_settings::optional_text(settings, "username"), search_settings::optional_text(settings, "password")};
}

// An answer's error member ends the read, whatever the status: a non-empty text as it stands,
// an object as compact JSON. Other values (null, false, "") are what servers send for none.
Result<void> manticore_search_error(const Json& answer) {
  if (!answer.is_object()) return {};
  auto error = answer.find("error");
  if (error == answer.end()) return {};
  if (error->is_string() && !error->get_ref<const std::string&>().empty())
    return query_error(fmt::format("Manticore search failed: {}", error->get<std::string>()));
  if (error->is_object()) return query_error(fmt::format("Manticore search failed: {}", error->dump()));
  return {};
}

const Json* manticore_hits(const Json& answer) {
  static const Json::json_pointer kHits("/hits/hits");
  if (!answer.contains(kHits)) return nullptr;
  const Json& hits = answer.at(kHits);
  return hits.is_array() ? &hits : nullptr;
}

// Why a rejected batch was rejected: the answer's own error text, else its items' errors, else
// the start of the answer itself.
std::string manticore_rejection_detail(const Json& answer) {
  if (answer.is_object()) {
    if (auto error = answer.find("error");
        error != answer.end() && error->is_string() && !error->get_ref<const std::string&>().empty())
      return error->get<std::string>();
    if (auto items = answer.find("items"); items != answer.end()) {
      const std::vector<std::string> errors = manticore_bulk_errors(*items);
      if (!errors.empty()) return fmt::format("{}", fmt::join(errors, "; "));
    }
  }
  return std::string(utf8_prefix(answer.dump(), 300));
}

}  // namespace

Result<std::string> run_manticore_source(const NativeCall& call) {
  namespace ss = search_settings;
  const Json& settings = call.settings.get();
  const std::string relation = ss::source_relation(call);
  TRY_ASSIGN(const std::string endpoint, ss::required_text(settings, "endpoint", "manticore"));
  TRY_ASSIGN(const std::string table, ss::required_text(settings, "table", "manticore"));
  const ManticoreAuth auth = manticore_auth(settings);
  std::uint64_t limit = ss::count(settings, "limit", kManticoreDefaultLimit);
  if (limit == 0) limit = kManticoreDefaultLimit;
  const std::uint64_t max_pages = ss::count(settings, "max_pages", kManticoreDefaultMaxPages);

  Json query = Json{{"match_all", Json::object()}};
  if (std::optional<std::string> text = ss::optional_text(settings, "query")) {
    try {
      query = Json::parse(*text);
    } catch (const Json::exception& e) {
      return config_error(fmt::format("manticore: invalid query JSON: {}", e.what()));
    }
  }

  const std::string url = fmt::format("{}/search", endpoint_without_trailing_slashes(endpoint));
  std::vector<JsonValue> rows;
  std::uint64_t pages = 0;
  std::uint64_t offset = 0;
  for (;;) {
    if (call.ctx.cancelled()) return cancelled_error();
    const std::uint64_t window_end = ss::saturating_add(offset, limit);
    Json body = Json::object();
    body["table"] = table;
    body["query"] = query;
    body["limit"] = limit;
    body["offset"] = offset;
    if (window_end > kManticoreDefaultMaxMatches) body["max_matches"] = window_end;
    const std::string text = body.dump();
    HttpRequest request = manticore_request(auth.username, auth.password, url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = text;
    TRY_ASSIGN(const HttpResponse response,
               send_search_request(std::move(request), kManticoreHttpWords, call.ctx.cancel.get()));
    TRY_ASSIGN(const Json answer, service_response_json(response, kManticoreHttpWords));
    TRY(manticore_search_error(answer));
    if (ss::flag(answer, "timed_out"))
      return query_error(fmt::format(
          "manticore: the search timed out on the server, so its hits are incomplete ({} row(s) read before this "
          "page)",
          rows.size()));
    const Json* hits = manticore_hits(answer);
    const std::size_t count = hits ? hits->size() : 0;
    if (hits) {
      for (const Json& hit : *hits) {
        auto source = hit.find("_source");
        rows.emplace_back(source != hit.end() ? *source : Json::object());
      }
    }
    ++pages;
    if (count < limit) break;
    if (pages >= max_pages) return std::unexpected(max_pages_error("manticore", max_pages, rows.size()));
    offset = window_end;
  }

  TRY(ss::land_rows(call, relation, rows));
  return fmt::format("manticore: materialized {} rows ({} page(s)) into {}", rows.size(), pages, relation);
}

Result<std::string> run_manticore_sink(const NativeCall& call) {
  namespace ss = search_settings;
  const Json& settings = call.settings.get();
  TRY_ASSIGN(const std::string upstream, ss::required_text(settings, "relation", "manticore"));
  TRY_ASSIGN(const std::string endpoint, ss::required_text(settings, "endpoint", "manticore"));
  TRY_ASSIGN(const std::string table, ss::required_text(settings, "table", "manticore"));
  const std::string mode = ss::optional_text(settings, "mode").value_or("insert");
  if (mode != "insert" && mode != "replace")
    return config_error(fmt::format("manticore: mode {} is not one of: insert, replace", debug_quoted(mode)));
  const ManticoreAuth auth = manticore_auth(settings);
  const std::uint64_t batch_size = std::max<std::uint64_t>(1, ss::count(settings, "batch_size", kManticoreDefaultBatch));

  TRY_ASSIGN(const std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database,
                                    fmt::format("{}SELECT * FROM {}", call.secrets_sql, quote_ident(upstream))));

  const std::string url = fmt::format("{}/bulk", endpoint_without_trailing_slashes(endpoint));
  std::uint64_t requests = 0;
  for (std::size_t start = 0; start < rows.size();) {
    if (call.ctx.cancelled()) return cancelled_error();
    const std::size_t end = start + std::min<std::uint64_t>(batch_size, rows.size() - start);
    std::string body;
    body.reserve((end - start) * 128);
    for (std::size_t i = start; i < end; ++i) {
      Json line = Json::object();
      line[mode] = Json{{"table", table}, {"doc", rows[i].get()}};
      body += line.dump();
      body += '\n';
    }
    HttpRequest request = manticore_request(auth.username, auth.password, url);
    request.headers.emplace_back("Content-Type", "application/x-ndjson");
    request.body = body;
    TRY_ASSIGN(const HttpResponse response,
               send_search_request(std::move(request), kManticoreHttpWords, call.ctx.cancel.get()));
    const std::uint64_t sent_before = requests * batch_size;
    Result<Json> answer = http_response_json(response);
    // Only the answer says whether the batch was taken: one that cannot be read is no proof.
    if (!answer)
      return query_error(fmt::format(
          "Manticore /bulk answer is not JSON ({} row(s) sent so far, none of this batch is guaranteed written): {}",
          sent_before, answer.error().message()));
    if (ss::flag(*answer, "errors"))
      return query_error(fmt::format(
          "Manticore rejected part of a /bulk batch ({} row(s) sent so far, none of this batch is guaranteed "
          "written): {}",
          sent_before, manticore_rejection_detail(*answer)));
    ++requests;
    start = end;
  }
  return fmt::format("manticore: {} {} rows into {} ({} request(s))", mode == "replace" ? "replaced" : "inserted",
                     rows.size(), table, requests);
}

}  // namespace sorbel
