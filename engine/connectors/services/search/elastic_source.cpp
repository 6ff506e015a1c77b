#include "engine/connectors/services/search/elastic_source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/max_pages_error.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/utf8.h"
#include "engine/connectors/services/search/requests.h"
#include "engine/connectors/services/search/settings_internal.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kElasticDefaultSize = 1000;
constexpr std::uint64_t kElasticDefaultMaxPages = 100;

// The hits of one answer: the array at /hits/hits, or none.
const Json* elastic_hits(const Json& answer) {
  static const Json::json_pointer kHits("/hits/hits");
  if (!answer.contains(kHits)) return nullptr;
  const Json& hits = answer.at(kHits);
  return hits.is_array() ? &hits : nullptr;
}

// A search answered 200 with the hits of only some shards, or cut short by a server-side
// time-out, holds fewer documents than the index: landing it would pass a partial read off as
// the whole.
Result<void> elastic_check_complete(const Json& answer, std::size_t rows_so_far) {
  if (!answer.is_object()) return {};
  if (auto timed_out = answer.find("timed_out"); timed_out != answer.end() && timed_out->is_boolean() && *timed_out)
    return query_error(fmt::format(
        "elastic: the search timed out on the server, so its hits are incomplete ({} row(s) read before this page)",
        rows_so_far));
  auto shards = answer.find("_shards");
  if (shards == answer.end() || !shards->is_object()) return {};
  auto failed = shards->find("failed");
  if (failed == shards->end() || !failed->is_number() || failed->get<double>() <= 0) return {};
  auto total = shards->find("total");
  auto failures = shards->find("failures");
  const std::string detail = failures == shards->end() ? std::string() : failures->dump();
  return query_error(fmt::format("elastic: {} of {} shard(s) failed to answer the search, so its hits are incomplete: {}",
                                 failed->dump(), total == shards->end() ? std::string("?") : total->dump(),
                                 utf8_prefix(detail, 300)));
}

}  // namespace

Result<std::string> run_elastic_source(const NativeCall& call) {
  namespace ss = search_settings;
  const Json& settings = call.settings.get();
  const std::string relation = ss::source_relation(call);
  TRY_ASSIGN(const std::string endpoint, ss::required_text(settings, "endpoint", "elastic"));
  TRY_ASSIGN(const std::string index, ss::required_text(settings, "index", "elastic"));
  const std::optional<std::string> api_key = ss::optional_text(settings, "api_key");
  std::uint64_t size = ss::count(settings, "size", kElasticDefaultSize);
  if (size == 0) size = kElasticDefaultSize;
  const std::uint64_t max_pages = ss::count(settings, "max_pages", kElasticDefaultMaxPages);
  std::optional<Json> sort;
  if (auto it = settings.find("sort"); it != settings.end() && it->is_array()) sort = *it;

  Json query = Json{{"match_all", Json::object()}};
  if (std::optional<std::string> text = ss::optional_text(settings, "query")) {
    try {
      query = Json::parse(*text);
    } catch (const Json::exception& e) {
      return config_error(fmt::format("elastic: invalid query JSON: {}", e.what()));
    }
  }

  // Index patterns keep their "*", "," and ":" (cross-cluster names); every other character
  // that could leave the segment is encoded.
  const std::string url =
      fmt::format("{}/{}/_search", endpoint_without_trailing_slashes(endpoint),
                  percent_encode_path_segment(index, "*,:"));
  std::vector<JsonValue> rows;
  std::uint64_t pages = 0;
  std::uint64_t offset = 0;
  std::optional<Json> search_after;
  for (;;) {
    if (call.ctx.cancelled()) return cancelled_error();
    Json body = Json::object();
    body["query"] = query;
    body["size"] = size;
    if (sort) {
      body["sort"] = *sort;
      if (search_after) body["search_after"] = *search_after;
    } else {
      body["from"] = offset;
    }
    TRY_ASSIGN(const Json answer, elastic_request(url, api_key, body, call.ctx.cancel.get()));
    TRY(elastic_check_complete(answer, rows.size()));
    const Json* hits = elastic_hits(answer);
    const std::size_t count = hits ? hits->size() : 0;
    if (hits) {
      for (const Json& hit : *hits) {
        auto source = hit.is_object() ? hit.find("_source") : hit.end();
        rows.emplace_back(hit.is_object() && source != hit.end() ? *source : Json::object());
      }
    }
    ++pages;
    if (count < size) break;
    if (pages >= max_pages) return std::unexpected(max_pages_error("elastic", max_pages, rows.size()));
    if (sort) {
      const Json& last = hits->back();
      auto values = last.is_object() ? last.find("sort") : last.end();
      // Without the last hit's sort values the next page cannot be asked for, and ending here
      // would drop whatever follows this full page.
      if (!last.is_object() || values == last.end())
        return query_error(fmt::format(
            "elastic: the last hit of a full search_after page carries no sort values, so the pages after "
            "it cannot be asked for ({} row(s) read so far)",
            rows.size()));
      search_after = *values;
    } else {
      offset = ss::saturating_add(offset, size);
    }
  }

  TRY(ss::land_rows(call, relation, rows));
  return fmt::format("elastic: materialized {} rows ({} page(s), {}) into {}", rows.size(), pages,
                     sort ? "search_after" : "from+size", relation);
}

}  // namespace sorbel
