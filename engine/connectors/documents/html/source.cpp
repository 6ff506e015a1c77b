#include "engine/exec/run_fence.h"
#include "engine/connectors/documents/html/source.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>

#include "engine/base/bridge_module.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/documents/artifact_rows.h"
#include "engine/connectors/remote/artifact/source.h"
#include "engine/connectors/remote/object_store/s3_requests.h"
#include "engine/context/curl_bridge/curl_bridge.h"
#include "engine/context/http/agent.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/spill/spill.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/typed_columns.h"
#include "engine/plan/compilers/documents/input_settings.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

std::string html_text_setting(const Json& settings, const char* key, std::string fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool html_starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool html_is_web_url(std::string_view text) {
  return html_starts_with_ci(text, "http://") || html_starts_with_ci(text, "https://");
}

Result<std::string> read_html_over_http(const HtmlSourceSettings& settings, const std::string& url,
                                        const EngineContext& ctx) {
  HttpSettings http;
  if (settings.http) {
    http.read_timeout_secs = settings.http->read_timeout_secs;
    http.connect_timeout_secs = settings.http->connect_timeout_secs;
    http.proxy = settings.http->proxy;
    http.user_agent = settings.http->user_agent;
  }
  const HttpAgent agent = settings.http ? build_http_agent(http) : http_agent();
  HttpRequest request;
  request.url = url;
  request.headers = settings.headers;
  std::string body;
  bool too_big = false;
  bool stopped = false;
  request.body_sink = [&](std::string_view piece) {
    if (ctx.cancelled()) {
      stopped = true;
      return false;
    }
    if (body.size() + piece.size() > kHtmlMaxPageBytes) {
      too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = agent.send(request);
  if (stopped) return cancelled_error();
  if (too_big)
    return query_error(fmt::format("html: read {}: the page is larger than {} bytes", url, kHtmlMaxPageBytes));
  if (!response) return query_error(fmt::format("html: HTTP transport to {}: {}", url, response.error().message));
  if (response->status >= 400) {
    const std::string excerpt = utf8_lossy(std::string_view(response->body).substr(0, 300));
    return query_error(fmt::format("html: HTTP {} from {}: {}", response->status, url, excerpt));
  }
  return body;
}

Result<std::string> read_html_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return query_error(fmt::format("html: read {}: {}", path, std::generic_category().message(errno)));
  std::string body;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    body.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (body.size() > kHtmlMaxPageBytes)
      return query_error(fmt::format("html: read {}: the page is larger than {} bytes", path, kHtmlMaxPageBytes));
  }
  if (in.bad()) return query_error(fmt::format("html: read {}: read failed", path));
  return body;
}

Result<std::string> read_html_artifact(const HtmlScrapeContext& context, const std::string& uri,
                                       const fs::path& spool_folder) {
  TRY_ASSIGN(ArtifactSource source, open_artifact_source(context.settings.input.remote, uri, spool_folder));
  std::string body;
  std::vector<char> buffer(65536);
  while (true) {
    auto n = source.read(buffer);
    if (!n) return query_error(fmt::format("html: read {}: {}", uri, n.error().message()));
    if (*n == 0) break;
    body.append(buffer.data(), *n);
    if (body.size() > kHtmlMaxPageBytes)
      return query_error(fmt::format("html: read {}: the page is larger than {} bytes", uri, kHtmlMaxPageBytes));
  }
  return body;
}

std::string html_replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void add_page_metadata(const HtmlScrapeContext& context, Json& row, const std::string& uri,
                       const std::optional<std::string>& sha256, const Json& upstream_row,
                       const std::optional<std::pair<std::string, std::string>>& raw_copy) {
  if (raw_copy) {
    row["_response_uri"] = raw_copy->first;
    row["_response_sha256"] = raw_copy->second;
  }
  if (!context.upstream) return;
  for (const std::string& name : context.settings.input.carry_columns) {
    auto it = upstream_row.is_object() ? upstream_row.find(name) : upstream_row.end();
    row[name] = it != upstream_row.end() ? *it : Json(nullptr);
  }
  row["source_uri"] = uri;
  row["source_sha256"] = sha256 ? Json(*sha256) : Json(nullptr);
}

Result<const HtmlBridge*> html_parser() { return bridge_table<HtmlBridge>("html"); }

// Whether two web addresses share scheme, host and port (a local path has none).
bool same_web_origin(const std::string& first, const std::string& next) {
  auto curl = bridge_table<CurlBridge>("curl");
  if (!curl) return false;
  const std::optional<CurlUrlParts> a = (*curl)->split_url(first);
  const std::optional<CurlUrlParts> b = (*curl)->split_url(next);
  return a && b && ascii_lower(a->scheme) == ascii_lower(b->scheme) && ascii_lower(a->host) == ascii_lower(b->host) &&
         a->port == b->port;
}

}  // namespace

std::optional<std::string> resolve_page_link(const std::string& base, const std::string& link) {
  auto curl = bridge_table<CurlBridge>("curl");
  if (!curl) return std::nullopt;
  // Without a URL to lean on (a local file), the base sets nothing and only an absolute link
  // resolves.
  std::optional<std::string> out = (*curl)->resolve_url(base, link, false);
  if (out && !html_is_web_url(*out)) return std::nullopt;  // a web page may only lead to web pages
  return out;
}

HtmlSourceSettings html_source_settings_from_json(const Json& settings, std::string_view relation) {
  HtmlSourceSettings s;
  s.relation = html_text_setting(settings, "node_id", std::string(relation));
  s.path = html_text_setting(settings, "path", "");
  if (auto it = settings.find("input"); it != settings.end()) s.input = document_input_from_json(*it);
  s.row_selector = html_text_setting(settings, "rowSelector", "");
  if (auto it = settings.find("fields"); it != settings.end() && it->is_array())
    for (const Json& f : *it) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
      HtmlFieldSpec spec;
      spec.name = f["name"].get<std::string>();
      spec.selector = f.value("selector", std::string());
      if (auto a = f.find("attr"); a != f.end() && a->is_string()) spec.attr = a->get<std::string>();
      s.columns.push_back(std::move(spec));
    }
  if (auto it = settings.find("headers"); it != settings.end() && it->is_array())
    for (const Json& pair : *it)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        s.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  s.next_page_selector = html_text_setting(settings, "nextPageSelector", "");
  s.next_page_attribute = html_text_setting(settings, "nextPageAttribute", "href");
  if (auto it = settings.find("maxPages"); it != settings.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
    s.max_pages = it->get<std::uint64_t>();
  s.raw_response_destination = html_text_setting(settings, "rawResponseDestination", "");
  s.on_error = html_text_setting(settings, "onError", "fail");
  if (auto it = settings.find("http"); it != settings.end() && it->is_object()) {
    HttpOverrides o;
    if (auto v = it->find("readTimeoutSecs"); v != it->end() && v->is_number_unsigned()) o.read_timeout_secs = v->get<std::uint64_t>();
    if (auto v = it->find("connectTimeoutSecs"); v != it->end() && v->is_number_unsigned()) o.connect_timeout_secs = v->get<std::uint64_t>();
    if (auto v = it->find("proxy"); v != it->end() && v->is_string()) o.proxy = v->get<std::string>();
    if (auto v = it->find("userAgent"); v != it->end() && v->is_string()) o.user_agent = v->get<std::string>();
    s.http = o;
  }
  if (auto it = settings.find("columns"); it != settings.end() && it->is_array() && !it->empty())
    if (auto cols = columns_from_value(*it); cols && !cols->empty()) s.declared_columns = std::move(*cols);
  return s;
}

Result<std::optional<std::string>> scrape_html_pages(HtmlScrapeContext& context, const std::string& uri,
                                                     const std::optional<std::string>& sha256,
                                                     const Json& upstream_row) {
  if (context.ctx.cancelled()) return cancelled_error();
  const HtmlSourceSettings& settings = context.settings;

  Result<std::string> bytes = context.upstream       ? read_html_artifact(context, uri, context.spool_folder)
                              : html_is_web_url(uri) ? read_html_over_http(settings, uri, context.ctx)
                                                     : read_html_file(uri);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::Cancelled || settings.on_error != "skip") return std::unexpected(bytes.error());
    const std::string line = fmt::format("sorbel: html: skipping {}: {}\n", uri, bytes.error().display());
    std::fwrite(line.data(), 1, line.size(), stderr);
    ++context.skipped;
    if (!context.upstream && context.next_page != nullptr) context.stop_reason = "pagination:page-failed";
    return std::optional<std::string>();
  }
  const std::string text = utf8_lossy(*bytes);

  std::optional<std::pair<std::string, std::string>> raw_copy;
  if (settings.raw_response_destination.find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
    const std::string hash = sha256_hex(text);
    const std::string day = fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
    const std::string destination =
        html_replace_all(html_replace_all(settings.raw_response_destination, "{sha256}", hash), "{date}", day);
    TRY(write_raw_capture(settings.input.remote, destination, text));
    raw_copy.emplace(destination, hash);
  }

  TRY_ASSIGN(const HtmlBridge* parser, html_parser());
  const std::vector<HtmlNode> tree = parser->parse(text);

  if (!settings.columns.empty()) {
    for (int element : css_select(context.rows, tree, 0)) {
      if (context.ctx.cancelled()) return cancelled_error();
      Json row = Json::object();
      const std::size_t n = std::min(settings.columns.size(), context.column_selectors.size());
      for (std::size_t k = 0; k < n; ++k) {
        const HtmlFieldSpec& column = settings.columns[k];
        std::vector<int> matches;
        if (context.column_selectors[k] != nullptr) matches = css_select(*context.column_selectors[k], tree, element);
        else matches.push_back(element);
        std::optional<std::string> value;
        if (!matches.empty()) {
          if (column.attr) {
            if (const std::string* v = html_attribute(tree[matches.front()], *column.attr)) value = *v;
          } else {
            std::string all;
            for (int m : matches) all += html_text_content(tree, m);
            value = std::move(all);
          }
        }
        row[column.name] = value ? Json(normalize_html_text(*value)) : Json(nullptr);
      }
      add_page_metadata(context, row, uri, sha256, upstream_row, raw_copy);
      TRY(spill_push_row(context.spill, row));
      ++context.row_count;
    }
  } else {
    auto th = compile_css_selector("th");
    auto tr = compile_css_selector("tr");
    auto td = compile_css_selector("td");
    for (int table : css_select(context.rows, tree, 0)) {
      std::vector<std::string> headers;
      for (int cell : css_select(*th, tree, table)) headers.push_back(normalize_html_text(html_text_content(tree, cell)));
      for (int row_element : css_select(*tr, tree, table)) {
        if (context.ctx.cancelled()) return cancelled_error();
        const std::vector<int> cells = css_select(*td, tree, row_element);
        if (cells.empty()) continue;
        Json row = Json::object();
        for (std::size_t k = 0; k < cells.size(); ++k) {
          const std::string name =
              k < headers.size() && !headers[k].empty() ? headers[k] : fmt::format("column_{}", k + 1);
          row[name] = normalize_html_text(html_text_content(tree, cells[k]));
        }
        add_page_metadata(context, row, uri, sha256, upstream_row, raw_copy);
        TRY(spill_push_row(context.spill, row));
        ++context.row_count;
      }
    }
  }

  if (context.upstream || context.next_page == nullptr) return std::optional<std::string>();
  // Links are resolved with libcurl's URL parser.
  TRY_ASSIGN(const CurlBridge* curl, bridge_table<CurlBridge>("curl"));
  std::string base = uri;
  auto base_selector = compile_css_selector("base[href]");
  if (auto found = css_select(*base_selector, tree, 0); !found.empty())
    if (const std::string* href = html_attribute(tree[found.front()], "href")) {
      if (auto resolved = curl->resolve_url(uri, *href, true)) base = std::move(*resolved);
    }
  const std::vector<int> next = css_select(*context.next_page, tree, 0);
  if (next.empty()) return std::optional<std::string>();
  const std::string* link = html_attribute(tree[next.front()], settings.next_page_attribute);
  if (link == nullptr || link->empty()) return std::optional<std::string>();
  return resolve_page_link(base, *link);
}

Result<std::string> run_html_source(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  HtmlSourceSettings settings = html_source_settings_from_json(call.settings.get(), call.relation);
  // Rows name the pages: each local one is judged as the run judges a declared read.
  settings.input.remote.local_read_fence = run_read_fence(call.ctx, std::string(call.relation), settings.input.uri_column);

  auto compile = [](const std::string& text) -> Result<CssSelector> {
    auto compiled = compile_css_selector(text);
    if (!compiled) return config_error(fmt::format("html: {} is not a valid CSS selector", text));
    return std::move(*compiled);
  };
  TRY_ASSIGN(CssSelector rows, compile(settings.row_selector));
  std::optional<CssSelector> next;
  if (!settings.next_page_selector.empty()) {
    TRY_ASSIGN(CssSelector compiled, compile(settings.next_page_selector));
    next = std::move(compiled);
  }
  std::vector<std::optional<CssSelector>> columns;
  for (const HtmlFieldSpec& column : settings.columns) {
    if (column.selector.empty()) {
      columns.emplace_back();
      continue;
    }
    TRY_ASSIGN(CssSelector compiled, compile(column.selector));
    columns.emplace_back(std::move(compiled));
  }
  TRY(html_parser());  // the parser's module loads before anything is fetched

  const fs::path run_folder = fs::path(call.database).parent_path();
  TRY_ASSIGN(Spill spill, spill_create(settings.relation, settings.declared_columns, run_folder));
  const bool upstream = settings.input.input_relation.has_value();
  HtmlScrapeContext context{call.ctx, settings, upstream, 0, next ? &*next : nullptr, std::nullopt, rows, spill, 0, {}};
  context.spool_folder = run_folder;
  for (const auto& c : columns) context.column_selectors.push_back(c ? &*c : nullptr);

  if (upstream) {
    TRY(for_each_artifact_row(call.ctx, call.database, call.secrets_sql, settings.relation, settings.input,
                              [&](const std::string& uri, const std::optional<std::string>& sha,
                                  const Json& row) -> Result<void> {
                                TRY(scrape_html_pages(context, uri, sha, row));
                                return {};
                              }));
  } else {
    std::set<std::string> visited;
    std::string page = settings.path;
    std::uint64_t pages = 0;
    while (true) {
      visited.insert(page);
      TRY_ASSIGN(std::optional<std::string> following, scrape_html_pages(context, page, std::nullopt, Json::object()));
      if (!following) break;
      // The node's headers and token are for the host of its path, the one host the check
      // before the run saw: a page on another is not fetched.
      if (!same_web_origin(settings.path, *following)) {
        const std::string line = fmt::format(
            "sorbel: html: stopped before the next page {}, which is not on the host of {}\n", url_for_display(*following),
            url_for_display(settings.path));
        std::fwrite(line.data(), 1, line.size(), stderr);
        context.stop_reason = "pagination:other-host";
        break;
      }
      ++pages;
      if (pages >= settings.max_pages) {
        const std::string line = fmt::format("sorbel: html: stopped at the {}-page limit with more pages to follow ({})\n",
                                             settings.max_pages, *following);
        std::fwrite(line.data(), 1, line.size(), stderr);
        context.stop_reason = "pagination:maxPages";
        break;
      }
      if (visited.contains(*following)) break;
      page = std::move(*following);
    }
  }

  if (settings.declared_columns) {
    const TypedColumnSql typed = typed_column_sql(*settings.declared_columns);
    TRY(spill_finish_with_columns(std::move(spill), call.ctx.duckdb_bin, call.database, settings.relation,
                                  typed.read_map, typed.select_list));
  } else if (settings.columns.empty() || context.row_count > 0) {
    TRY(spill_finish_into_table(std::move(spill), call.ctx.duckdb_bin, call.database, settings.relation,
                                call.ctx.cancel.get()));
  } else {
    std::vector<Column> text_columns;
    for (const HtmlFieldSpec& column : settings.columns) {
      Column c;
      c.name = column.name;
      c.type = ColumnType::String;
      c.nullable = true;
      text_columns.push_back(std::move(c));
    }
    const TypedColumnSql typed = typed_column_sql(text_columns);
    TRY(spill_finish_with_columns(std::move(spill), call.ctx.duckdb_bin, call.database, settings.relation,
                                  typed.read_map, typed.select_list));
  }

  if (context.stop_reason)
    return fmt::format("{}{} html: the page walk stopped early, so these {} row(s) are not the whole result",
                       kIncompleteMarker, *context.stop_reason, context.row_count);
  const std::string suffix = context.skipped > 0 ? fmt::format(" ({} page(s) skipped)", context.skipped) : std::string();
  return fmt::format("html: materialized {} rows into {}{}", context.row_count, settings.relation, suffix);
}

}  // namespace sorbel
