/*
 * Reads a whole collection from one of three vector databases into memory and lands it as one
 * relation. Each run function checks its settings, then hands a page-fetching lambda to a shared
 * loop that owns the row list, the page cap and the cancel check. The lambda keeps the paging
 * position (a cursor, a last id or an offset) in a local variable it captures by reference, so it
 * must not outlive its run function. Rows are landed once, after the last page, so a failure on
 * any page lands nothing.
 */
#include "engine/connectors/services/search/vector_sources.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/base/max_pages_error.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/utf8.h"
#include "engine/connectors/services/search/requests.h"
#include "engine/connectors/services/search/settings_internal.h"
#include "engine/context/s3/signing.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kVectorDefaultPageSize = 100;
constexpr std::uint64_t kVectorDefaultMaxPages = 100;

// What the three sources read alike.
struct VectorPaging {
  std::string relation;
  // Empty means that no sign-in header is sent.
  std::string api_key;
  std::uint64_t page_size = kVectorDefaultPageSize;
  std::uint64_t max_pages = kVectorDefaultMaxPages;
};

// Collects the settings common to the three sources. A missing, negative or non-integer number
// gives the default of 100. A page size of 0 does too, while a max_pages of 0 is kept as a real
// cap.
VectorPaging vector_paging(const NativeCall& call) {
  namespace ss = search_settings;
  const Json& settings = call.settings.get();
  VectorPaging paging;
  paging.relation = ss::source_relation(call);
  paging.api_key = ss::optional_text(settings, "api_key").value_or("");
  paging.page_size = ss::count(settings, "page_size", kVectorDefaultPageSize);
  // With a size of 0 the tests for a page shorter than the page size could never be true, and they
  // are what ends a Weaviate or Milvus read.
  if (paging.page_size == 0) paging.page_size = kVectorDefaultPageSize;
  paging.max_pages = ss::count(settings, "max_pages", kVectorDefaultMaxPages);
  return paging;
}

// One page: appends its rows and says whether another page follows.
using VectorFetchPage = std::function<Result<bool>(std::vector<JsonValue>& rows)>;

// The loop the three share. The cap is tested before each page, so that a cap of 0 asks for
// nothing, and a read that stops at the cap while the last answer promised more fails instead
// of passing a part off as the whole.
Result<std::vector<JsonValue>> vector_read_pages(const NativeCall& call, std::string_view word, std::uint64_t max_pages,
                                                 const VectorFetchPage& fetch_page) {
  std::vector<JsonValue> rows;
  std::uint64_t pages = 0;
  bool more = false;
  for (;;) {
    if (pages >= max_pages) {
      // Only a cap of 0 gets here with nothing more promised, since a page that ends the read
      // returns from inside the loop. With a cap of 2, two pages that both promise more lead to
      // the error on the third pass.
      if (!more) return rows;
      return std::unexpected(max_pages_error(word, max_pages, rows.size()));
    }
    if (call.ctx.cancelled()) return cancelled_error();
    // The page appends straight to the shared list. If it fails, the rows gathered so far are
    // dropped with the error.
    TRY_ASSIGN(more, fetch_page(rows));
    if (!more) return rows;
    ++pages;
  }
}

Result<Json> vector_call(const NativeCall& call, HttpRequest request, const ServiceHttpWords& words) {
  TRY_ASSIGN(const HttpResponse response, send_search_request(std::move(request), words, call.ctx.cancel.get()));
  return service_response_json(response, words);
}

// A string as its text, anything else as compact JSON.
std::string vector_error_text(const Json& error) { return error.is_string() ? error.get<std::string>() : error.dump(); }

// Cuts the service's text to a prefix of 300, so that a long error body does not swamp the
// message.
std::unexpected<EngineError> vector_reported_error(std::string_view word, std::string_view text) {
  return query_error(fmt::format("{}: the service reported an error: {}", word, utf8_prefix(text, 300)));
}

// A member of an object, or null (for a missing key or a value that is not an object).
const Json& vector_member(const Json& value, const char* key) {
  // Static, because the function returns a reference that must outlive the call. Giving null for a
  // missing step lets lookups be nested without a check at each level. Any other result points
  // into the value passed in, which the caller has to keep alive.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// Values in a query string: every byte but the unreserved ones encoded.
std::string vector_query_value(std::string_view text) { return aws_uri_encode(text, false); }

// ---- Qdrant ----

Json qdrant_point_row(const Json& point, bool with_vector) {
  // The order of the writes decides who wins a name: id first, then the payload, then the vector.
  // A point that is not an object still gives a row, an empty one.
  Json row = Json::object();
  if (!point.is_object()) return row;
  if (auto id = point.find("id"); id != point.end()) row["id"] = *id;
  // A payload member named id takes the point id's place, keeping its position.
  if (const Json& payload = vector_member(point, "payload"); payload.is_object())
    for (const auto& [key, value] : payload.items()) row[key] = value;
  // Written last, so a payload member named vector is replaced when vectors were asked for, and
  // kept when they were not.
  if (with_vector)
    if (auto vector = point.find("vector"); vector != point.end()) row["vector"] = *vector;
  return row;
}

// ---- Weaviate ----

Json weaviate_object_row(const Json& object, bool with_vector) {
  // Same order of writes as for a Qdrant point: a property named id replaces the object's id in
  // the row. Paging is not affected, as it reads the id from the object itself.
  Json row = Json::object();
  if (!object.is_object()) return row;
  if (auto id = object.find("id"); id != object.end() && id->is_string()) row["id"] = *id;
  if (const Json& properties = vector_member(object, "properties"); properties.is_object())
    for (const auto& [key, value] : properties.items()) row[key] = value;
  if (with_vector)
    if (auto vector = object.find("vector"); vector != object.end()) row["vector"] = *vector;
  return row;
}

// ---- Milvus ----

// Milvus answers a failed query with status 200 and a code of its own (200 or 0 is success).
bool milvus_failure_code(const Json& code) {
  // A missing code arrives here as null and does not count as a failure.
  if (!code.is_number()) return false;
  const double value = code.get<double>();
  return value != 0 && value != 200;
}

}  // namespace

Result<std::string> run_qdrant_source(const NativeCall& call) {
  namespace ss = search_settings;
  const Json& settings = call.settings.get();
  const VectorPaging paging = vector_paging(call);
  TRY_ASSIGN(const std::string cluster_url, ss::required_text(settings, "cluster_url", "qdrant"));
  TRY_ASSIGN(const std::string collection, ss::required_text(settings, "collection", "qdrant"));
  const bool with_vector = ss::flag(settings, "with_vector");
  const std::string url = fmt::format("{}/collections/{}/points/scroll", endpoint_without_trailing_slashes(cluster_url),
                                      percent_encode_path_segment(collection));

  // Empty for the first page, which therefore sends no offset. The cursor is kept as JSON and sent
  // back exactly as received, whatever its type.
  std::optional<Json> next_offset;
  auto fetch_page = [&](std::vector<JsonValue>& rows) -> Result<bool> {
    Json body = Json::object();
    body["limit"] = paging.page_size;
    body["with_payload"] = true;
    body["with_vector"] = with_vector;
    if (next_offset) body["offset"] = *next_offset;
    const std::string text = body.dump();
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (!paging.api_key.empty()) request.headers.emplace_back("api-key", paging.api_key);
    request.body = text;
    TRY_ASSIGN(const Json answer, vector_call(call, std::move(request), kQdrantHttpWords));
    // When status is a plain string and not an object, the inner lookup gives null and the read
    // goes on.
    if (const Json& error = vector_member(vector_member(answer, "status"), "error"); !error.is_null())
      return vector_reported_error("qdrant", vector_error_text(error));
    const Json& result = vector_member(answer, "result");
    if (const Json& points = vector_member(result, "points"); points.is_array())
      for (const Json& point : points) rows.emplace_back(qdrant_point_row(point, with_vector));
    const Json& next = vector_member(result, "next_page_offset");
    // Only the cursor ends this read; a page with few or no points does not. A missing cursor or a
    // missing result reads as null and ends it as well.
    if (next.is_null()) return false;
    // Copied, because the reference points into this page's answer, which is gone when the lambda
    // returns.
    next_offset = next;
    return true;
  };
  TRY_ASSIGN(const std::vector<JsonValue> rows, vector_read_pages(call, "qdrant", paging.max_pages, fetch_page));
  TRY(ss::land_rows(call, paging.relation, rows));
  return fmt::format("qdrant: materialized {} points into {}", rows.size(), paging.relation);
}

Result<std::string> run_weaviate_source(const NativeCall& call) {
  namespace ss = search_settings;
  const Json& settings = call.settings.get();
  const VectorPaging paging = vector_paging(call);
  TRY_ASSIGN(const std::string endpoint, ss::required_text(settings, "endpoint", "weaviate"));
  TRY_ASSIGN(const std::string class_name, ss::required_text(settings, "class", "weaviate"));
  const bool with_vector = ss::flag(settings, "with_vector");
  // Class and limit stay the same for the whole read, so later pages only append their after value
  // to this URL.
  std::string first_url = fmt::format("{}/v1/objects?class={}&limit={}", endpoint_without_trailing_slashes(endpoint),
                                      vector_query_value(class_name), paging.page_size);
  if (with_vector) first_url += "&include=vector";

  std::optional<std::string> after;
  auto fetch_page = [&](std::vector<JsonValue>& rows) -> Result<bool> {
    HttpRequest request;
    request.url = after ? fmt::format("{}&after={}", first_url, vector_query_value(*after)) : first_url;
    request.headers = {{"Accept", "application/json"}};
    if (!paging.api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + paging.api_key);
    TRY_ASSIGN(const Json answer, vector_call(call, std::move(request), kWeaviateHttpWords));
    if (const Json& error = vector_member(answer, "error"); !error.is_null())
      return vector_reported_error("weaviate", vector_error_text(error));
    const Json& objects = vector_member(answer, "objects");
    // A listing past the last object may leave the list out altogether.
    if (!objects.is_array()) return false;
    // Holds the last string id on the page, which need not belong to the last object.
    std::optional<std::string> last_id;
    for (const Json& object : objects) {
      rows.emplace_back(weaviate_object_row(object, with_vector));
      if (const Json& id = vector_member(object, "id"); id.is_string()) last_id = id.get<std::string>();
    }
    // A short page is the end. With a page size of 100, a class of 250 objects ends on its third
    // page of 50. One of exactly 200 needs a third, empty page to show that nothing follows, so
    // max_pages has to leave room for it.
    if (objects.size() < paging.page_size) return false;
    // A full page may have more behind it, and the listing continues only after an id.
    if (!last_id)
      return query_error(fmt::format(
          "weaviate: a full page of {} object(s) of class {} holds no object id to continue after, so the objects "
          "after it cannot be listed ({} row(s) read so far)",
          objects.size(), class_name, rows.size()));
    // Moved on only once the page is known to be full and to hold an id; the next call then asks
    // for what follows it.
    after = std::move(last_id);
    return true;
  };
  TRY_ASSIGN(const std::vector<JsonValue> rows, vector_read_pages(call, "weaviate", paging.max_pages, fetch_page));
  TRY(ss::land_rows(call, paging.relation, rows));
  return fmt::format("weaviate: materialized {} objects into {}", rows.size(), paging.relation);
}

Result<std::string> run_milvus_source(const NativeCall& call) {
  namespace ss = search_settings;
  const Json& settings = call.settings.get();
  const VectorPaging paging = vector_paging(call);
  TRY_ASSIGN(const std::string endpoint, ss::required_text(settings, "endpoint", "milvus"));
  TRY_ASSIGN(const std::string collection, ss::required_text(settings, "collection", "milvus"));
  // Without a filter setting, only entities whose id is above 0 are asked for.
  const std::string filter = ss::optional_text(settings, "filter").value_or("id > 0");
  std::vector<std::string> output_fields;
  // Entries that are not strings are skipped. If none remain, the request leaves outputFields out
  // altogether.
  if (const Json& fields = vector_member(settings, "output_fields"); fields.is_array())
    for (const Json& field : fields)
      if (field.is_string()) output_fields.push_back(field.get<std::string>());
  const std::string url = fmt::format("{}/v1/vector/query", endpoint_without_trailing_slashes(endpoint));

  std::uint64_t offset = 0;
  auto fetch_page = [&](std::vector<JsonValue>& rows) -> Result<bool> {
    Json body = Json::object();
    body["collectionName"] = collection;
    body["filter"] = filter;
    if (!output_fields.empty()) body["outputFields"] = output_fields;
    body["limit"] = paging.page_size;
    body["offset"] = offset;
    const std::string text = body.dump();
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (!paging.api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + paging.api_key);
    request.body = text;
    TRY_ASSIGN(const Json answer, vector_call(call, std::move(request), kMilvusHttpWords));
    const Json& data = vector_member(answer, "data");
    // Without a data list, a failing code becomes an error, while a success code or no code at all
    // ends the read with the rows gathered so far.
    if (!data.is_array()) {
      if (const Json& code = vector_member(answer, "code"); milvus_failure_code(code))
        return vector_reported_error(
            "milvus", fmt::format("code {}: {}", code.dump(), vector_error_text(vector_member(answer, "message"))));
      return false;
    }
    // Entities are landed as they came, with no reshaping into id and vector columns as for the
    // other two.
    for (const Json& entity : data) rows.emplace_back(entity);
    if (data.size() < paging.page_size) return false;
    // Steps by the page size: 0, 100, 200 for a size of 100. The sum stops at the largest value,
    // as wrapping round would read the collection again from near its start.
    offset = ss::saturating_add(offset, paging.page_size);
    return true;
  };
  TRY_ASSIGN(const std::vector<JsonValue> rows, vector_read_pages(call, "milvus", paging.max_pages, fetch_page));
  TRY(ss::land_rows(call, paging.relation, rows));
  return fmt::format("milvus: materialized {} points into {}", rows.size(), paging.relation);
}

}  // namespace sorbel
