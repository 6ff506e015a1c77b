#include "engine/connectors/services/rest/paging.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/json/pointer.h"
#include "engine/base/json/scan.h"
#include "engine/base/json/text.h"
#include "engine/base/max_pages_error.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/sha256.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/documents/xml/rows.h"
#include "engine/connectors/remote/object_store/s3_requests.h"
#include "engine/connectors/services/service_http.h"
#include "engine/context/curl_bridge/curl_bridge.h"

namespace sorbel {

namespace {

// "scheme://host:port" in lower case, the port filled in from the scheme; empty when the URL
// cannot be read, which then never counts as the same origin as anything.
std::string rest_origin(const std::string& url) {
  auto curl = bridge_table<CurlBridge>("curl");
  if (!curl) return {};
  const std::optional<CurlUrlParts> parts = (*curl)->split_url(url);
  if (!parts) return {};
  return ascii_lower(parts->scheme) + "://" + ascii_lower(parts->host) + ":" + parts->port;
}

// `base` with "?" (or "&" when it already holds a "?"), the parameter, "=" and the value.
std::string rest_with_param(const std::string& base, std::string_view param, std::string_view value) {
  std::string out = base;
  out += base.find('?') == std::string::npos ? '?' : '&';
  out += param;
  out += '=';
  out += value;
  return out;
}

// A link the answer gave, resolved against the URL that gave the answer when it is relative.
Result<std::string> rest_follow_link(const std::string& page_url, const std::string& link) {
  auto curl = bridge_table<CurlBridge>("curl");
  if (!curl) return std::unexpected(curl.error());
  std::optional<std::string> resolved = (*curl)->resolve_url(page_url, link, true);
  const std::string scheme = resolved ? ascii_lower(resolved->substr(0, resolved->find(':'))) : std::string();
  if (!resolved || (scheme != "http" && scheme != "https"))
    return query_error(fmt::format("rest: the next page's link {} (from {}) is not an http(s) URL, so it was not followed",
                                   debug_quoted(utf8_lossy(utf8_prefix(rest_shown_url(link), 300))),
                                   rest_shown_url(page_url)));
  return std::move(*resolved);
}

// A total count: a non-negative whole number, or a string holding one once trimmed.
std::optional<std::uint64_t> rest_total_count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) return std::nullopt;  // negative
  if (value->is_string()) return parse_unsigned_decimal(trim_view(value->get_ref<const std::string&>()));
  return std::nullopt;
}

std::uint64_t rest_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string rest_utc_date() {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::int64_t rest_unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : s;
}

// Where this page's raw body goes: the destination with "{sha256}" and "{date}" filled in. A
// destination ending in "/" is a folder, which gets one file per distinct body named by its
// digest, so that the pages of a run do not overwrite each other.
Result<std::string> rest_capture_target(const RestSourceSpec& spec, const std::string& sha256) {
  std::string target = spec.raw_response_destination;
  if (target.ends_with('/')) target += std::string("{sha256}") + (spec.xml_response ? ".xml" : ".json");
  replace_all(target, "{sha256}", sha256);
  replace_all(target, "{date}", rest_utc_date());
  const std::size_t scheme_end = target.find("://");
  if (scheme_end != std::string::npos) {
    const std::string scheme = ascii_lower(std::string_view(target).substr(0, scheme_end));
    if (scheme != "s3" && scheme != "s3a")
      return config_error(fmt::format(
          "rest: rawResponseDestination {} is neither a local path nor an s3:// location, so responses cannot be "
          "kept there",
          debug_quoted(rest_shown_url(spec.raw_response_destination))));
  }
  return target;
}

void rest_stamp_metadata(std::vector<Json>& rows, const std::string& shown_url, long status,
                         const HttpResponse& answer, const std::string& sha256,
                         const std::optional<std::string>& captured, std::uint64_t page_number) {
  const std::int64_t fetched_at = rest_unix_seconds();
  auto header = [&](std::string_view name) {
    auto value = answer.header(name);
    return value ? Json(std::string(*value)) : Json(nullptr);
  };
  const Json content_type = header("content-type"), etag = header("etag"), modified = header("last-modified");
  for (Json& row : rows) {
    if (!row.is_object()) continue;
    row["_http_url"] = shown_url;
    row["_http_status"] = status;
    row["_fetched_at"] = fetched_at;
    row["_response_content_type"] = content_type;
    row["_response_etag"] = etag;
    row["_response_last_modified"] = modified;
    row["_response_sha256"] = sha256;
    row["_response_uri"] = captured ? Json(*captured) : Json(nullptr);
    row["_page_number"] = page_number;
  }
}

// What the next-page decision reads of one answer: how many records it held, and the value at
// the paging's pointer (cursor, total count or next URL) when it has one.
struct PagingFacts {
  std::size_t record_count = 0;
  std::optional<Json> values[1];
};

// The page's records from a JSON answer: the selected array's elements, or a selected object
// with at least one member; moved out of `document`.
std::vector<Json> rest_json_records(Json& document, const std::string& response_path) {
  std::vector<Json> rows;
  Json* selected = const_cast<Json*>(json_pointer_find(document, response_path));
  if (selected == nullptr) return rows;
  if (selected->is_array()) {
    rows.reserve(selected->size());
    for (Json& element : *selected) rows.push_back(std::move(element));
  } else if (selected->is_object() && !selected->empty()) {
    rows.push_back(std::move(*selected));
  }
  return rows;
}

Result<std::vector<Json>> rest_xml_records(const EngineContext& ctx, const std::string& body,
                                           const std::string& response_path, const std::string& shown_url) {
  std::vector<Json> rows;
  std::size_t at = 0;
  XmlPullReader::ReadFn read = [&body, &at](char* dest, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(capacity, body.size() - at);
    std::memcpy(dest, body.data() + at, n);
    at += n;
    return n;
  };
  TRY(parse_xml_rows(std::move(read), shown_url, xml_row_path_segments(response_path), ctx.cancel.get(),
                     XmlDuplicateAttribute::LastWins, [&rows](std::string_view row) -> Result<void> {
                       auto value = parse_json_text(row, kXmlRowJsonMaxDepth);
                       if (!value) return query_error(fmt::format("xml: row: {}", value.error()));
                       rows.push_back(std::move(*value));
                       return {};
                     }));
  return rows;
}

// The page's request: the node's method and headers, without the credential headers when the
// page is on another origin than the chain's first URL.
HttpRequest rest_page_request(const RestFetchContext& fetch, const std::string& url, bool same_origin) {
  const RestSourceSpec& spec = fetch.spec;
  HttpRequest request;
  request.method = spec.method;
  request.url = url;
  bool has_content_type = false;
  for (const auto& [name, value] : fetch.headers) {
    if (!same_origin && is_credential_header(name)) continue;
    if (iequals_ascii(name, "content-type")) has_content_type = true;
    request.headers.emplace_back(name, value);
  }
  if (spec.body) {
    if (!has_content_type) request.headers.emplace_back("content-type", "application/json");
    request.body = *spec.body;
  }
  // Worker threads are not bound to the run's stop (ScopedHttpStop is per thread): each request
  // carries it itself.
  request.stop = fetch.ctx.cancel.get();
  return request;
}

}  // namespace

Result<std::string> resolve_url_template(std::string_view url_template, const Json& parent) {
  if (!parent.is_object()) return query_error("rest: a URL template needs an upstream row to resolve it");
  std::string out;
  std::size_t at = 0;
  while (at < url_template.size()) {
    const std::size_t open = url_template.find('{', at);
    if (open == std::string_view::npos) {
      out += url_template.substr(at);
      break;
    }
    out += url_template.substr(at, open - at);
    const std::size_t close = url_template.find('}', open + 1);
    if (close == std::string_view::npos) {
      out += url_template.substr(open);
      break;
    }
    const std::string name(url_template.substr(open + 1, close - open - 1));
    auto it = parent.find(name);
    if (it == parent.end()) {
      std::string have;
      for (auto column = parent.begin(); column != parent.end(); ++column) {
        if (!have.empty()) have += ", ";
        have += column.key();
      }
      return query_error(fmt::format(
          "rest: URL template refers to {{{}}}, which is not a column of the upstream row (have: {})", name, have));
    }
    out += percent_encode(json_cell_text(&*it));
    at = close + 1;
  }
  return out;
}

std::optional<std::string> link_header_next(std::string_view header) {
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    const std::string_view entry = trim_view(header.substr(start, comma - start));
    start = comma + 1;
    const std::size_t close = entry.find('>');
    if (!entry.starts_with('<') || close == std::string_view::npos) continue;
    const std::string_view target = entry.substr(1, close - 1);
    std::string_view params = entry.substr(close + 1);
    while (!params.empty()) {
      std::size_t semi = params.find(';');
      const std::string_view piece = params.substr(0, semi);
      params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos || !iequals_ascii(trim_view(piece.substr(0, eq)), "rel")) continue;
      std::string_view value = trim_view(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      std::size_t w = 0;
      while (w < value.size()) {
        while (w < value.size() && is_ascii_space(value[w])) ++w;
        std::size_t end = w;
        while (end < value.size() && !is_ascii_space(value[end])) ++end;
        if (end > w && iequals_ascii(value.substr(w, end - w), "next")) return std::string(target);
        w = end;
      }
    }
    if (comma == header.size()) break;
  }
  return std::nullopt;
}

std::string rest_shown_url(std::string_view url) { return url_for_display(url); }

Result<std::uint64_t> rest_fetch_pages_into(const RestFetchContext& fetch, const Json& parent,
                                            const RestPageSink& on_page, bool texts) {
  const RestSourceSpec& spec = fetch.spec;
  std::string first_url = spec.url;
  if (spec.url_template) {
    TRY_ASSIGN(first_url, resolve_url_template(*spec.url_template, parent));
  }
  const std::string first_origin = rest_origin(first_url);
  // Appended paging parameters go after the chain's own first URL.
  const std::string& base = first_url;
  std::uint64_t page_number = spec.paging.start_page;
  std::uint64_t offset = 0;
  std::string url = spec.paging.kind == RestPagingKind::Page
                        ? rest_with_param(base, spec.paging.page_param, std::to_string(page_number))
                        : first_url;
  const bool wants_digest = spec.response_metadata || !spec.raw_response_destination.empty();
  const std::optional<Json> parent_key =
      spec.parent_key_column && parent.is_object()
          ? std::optional<Json>(parent.contains(*spec.parent_key_column) ? parent.at(*spec.parent_key_column) : Json(nullptr))
          : std::nullopt;

  // What the paging reads of each answer: at most one pointer.
  std::vector<std::string> lookups;
  if (spec.paging.kind == RestPagingKind::Cursor) lookups.push_back(spec.paging.cursor_path);
  if (spec.paging.kind == RestPagingKind::Offset && spec.paging.total_count_path)
    lookups.push_back(*spec.paging.total_count_path);
  if (spec.paging.kind == RestPagingKind::NextUrl) lookups.push_back(spec.paging.next_url_path);
  const bool as_texts = texts && !spec.xml_response && !spec.response_metadata && !parent_key;

  std::uint64_t pages = 0;
  std::uint64_t rows_so_far = 0;
  // Every URL this chain has asked for; a page's records dwarf it.
  std::unordered_set<std::string> requested{url};
  // One buffer for every page of the chain: after the first, a page is read without growing it.
  std::string body;
  for (;;) {
    if (fetch.ctx.cancelled()) return cancelled_error();
    const std::string shown_url = rest_shown_url(url);
    HttpRequest request = rest_page_request(fetch, url, !first_origin.empty() && rest_origin(url) == first_origin);
    body.clear();
    bool too_big = false;
    request.body_sink = [&body, &too_big](std::string_view piece) {
      if (body.size() + piece.size() > kRestMaxBodyBytes) {
        too_big = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    // Classified as the shared conventions do (service_http.h), naming the shown URL.
    auto answer = fetch.agent.send(request);
    if (!answer && too_big)
      return query_error(fmt::format("REST response read: the body from {} is larger than {} bytes", shown_url,
                                     kRestMaxBodyBytes));
    if (!answer) {
      if (answer.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
      return query_error(fmt::format(fmt::runtime(kRestSourceHttpWords.transport), shown_url,
                                     url_for_display(answer.error().message)));
    }
    if (answer->status >= 400)
      return query_error(fmt::format(fmt::runtime(kRestSourceHttpWords.status), answer->status, shown_url,
                                     service_body_prefix(answer->body, kRestSourceHttpWords.status_body_chars)));
    if (body.empty()) body = std::move(answer->body);
    if (body.size() > kRestMaxBodyBytes)
      return query_error(fmt::format("REST response read: the body from {} is larger than {} bytes", shown_url,
                                     kRestMaxBodyBytes));
    if (!is_valid_utf8(body))
      return query_error(fmt::format("REST response read: the body from {} is not valid UTF-8", shown_url));
    const std::string page_url = answer->url.empty() ? url : answer->url;

    std::string digest;
    if (wants_digest) digest = sha256_hex(body);
    std::optional<std::string> captured;
    if (!spec.raw_response_destination.empty()) {
      TRY_ASSIGN(std::string target, rest_capture_target(spec, digest));
      TRY(write_raw_capture(spec.remote_access, target, body));
      captured = std::move(target);
    }

    // The page's records and what the paging reads of the answer, from a scan of its text when
    // the records go on as text, else from the parsed answer (null for XML, where the paging
    // pointers find nothing).
    RestPage page;
    PagingFacts facts;
    bool scanned = false;
    if (as_texts) {
      if (auto scan = json_scan(body, spec.response_path, lookups); scan && !scan->repeated_key) {
        scanned = true;
        page.texts = std::move(scan->records);
        facts.record_count = page.texts.size();
        for (std::size_t i = 0; i < lookups.size(); ++i)
          if (scan->found[i])
            if (auto value = parse_json_text(*scan->found[i])) facts.values[i] = std::move(*value);
      }
    }
    Json document;
    if (!scanned) {
      if (spec.xml_response) {
        TRY_ASSIGN(page.rows, rest_xml_records(fetch.ctx, body, spec.response_path, shown_url));
      } else {
        // The records are row data: their numbers keep every digit (exact_number.h).
        auto parsed = parse_json_text_exact(body);
        if (!parsed)
          return query_error(
              fmt::format(fmt::runtime(kRestSourceHttpWords.not_json), "Failed to read JSON: " + parsed.error()));
        document = std::move(*parsed);
        for (std::size_t i = 0; i < lookups.size(); ++i)
          if (const Json* value = json_pointer_find(document, lookups[i])) facts.values[i] = *value;
        page.rows = rest_json_records(document, spec.response_path);
      }
      facts.record_count = page.rows.size();
    }

    std::optional<std::string> next;
    switch (spec.paging.kind) {
      case RestPagingKind::None:
        break;
      case RestPagingKind::Cursor: {
        // An empty cursor is how many APIs say "no more": it ends the chain rather than
        // asking for the first page again.
        const std::optional<Json>& cursor = facts.values[0];
        if (cursor && cursor->is_string() && !cursor->get_ref<const std::string&>().empty())
          next = rest_with_param(base, spec.paging.cursor_param, percent_encode(cursor->get_ref<const std::string&>()));
        break;
      }
      case RestPagingKind::Offset: {
        if (facts.record_count < spec.paging.page_size) break;
        // The offset moves by the records this page held, not by the page size: the request
        // sends no limit, and a server that answers with more records than the page size would
        // otherwise be asked again for records it has already given.
        offset = rest_saturating_add(offset, facts.record_count);
        if (spec.paging.total_count_path) {
          const auto total = rest_total_count(facts.values[0] ? &*facts.values[0] : nullptr);
          if (total && offset >= *total) break;
        }
        next = rest_with_param(base, spec.paging.offset_param, std::to_string(offset));
        break;
      }
      case RestPagingKind::Page: {
        if (facts.record_count == 0) break;
        page_number = rest_saturating_add(page_number, 1);
        next = rest_with_param(base, spec.paging.page_param, std::to_string(page_number));
        break;
      }
      case RestPagingKind::Link: {
        const auto header = answer->header("link");
        if (const auto target = header ? link_header_next(*header) : std::nullopt) {
          TRY_ASSIGN(next, rest_follow_link(page_url, *target));
        }
        break;
      }
      case RestPagingKind::NextUrl: {
        const std::optional<Json>& link = facts.values[0];
        if (link && link->is_string() && !link->get_ref<const std::string&>().empty()) {
          TRY_ASSIGN(next, rest_follow_link(page_url, link->get<std::string>()));
        }
        break;
      }
    }

    ++pages;
    if (spec.response_metadata)
      rest_stamp_metadata(page.rows, shown_url, answer->status, *answer, digest, captured, pages);
    if (parent_key)
      for (Json& row : page.rows)
        if (row.is_object()) row[*spec.parent_key_column] = *parent_key;
    rows_so_far += facts.record_count;
    TRY(on_page(page));
    if (!next) return pages;
    // A next link (or cursor) that leads back to a page of this chain would be followed until the
    // page cap and reported as a cap to raise; it is a loop in the server's paging.
    if (!requested.insert(*next).second)
      return query_error(fmt::format(
          "rest: the server's paging loops: page {} links back to {}, which this read has already fetched, after {} "
          "row(s). Raising 'maxPages' will not help; check the paging settings against the API.",
          pages, rest_shown_url(*next), rows_so_far));
    if (pages >= spec.max_pages) return std::unexpected(max_pages_error("rest", spec.max_pages, rows_so_far));
    url = std::move(*next);
  }
}

Result<PageFetch> rest_fetch_pages(const RestFetchContext& fetch, const Json& parent) {
  PageFetch out;
  TRY_ASSIGN(out.pages, rest_fetch_pages_into(fetch, parent, [&out](RestPage& page) -> Result<void> {
               if (out.rows.empty()) {
                 out.rows = std::move(page.rows);
               } else {
                 out.rows.reserve(out.rows.size() + page.rows.size());
                 for (Json& row : page.rows) out.rows.push_back(std::move(row));
               }
               return {};
             }));
  return out;
}

}  // namespace sorbel
