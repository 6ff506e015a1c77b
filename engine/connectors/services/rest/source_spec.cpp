#include "engine/connectors/services/rest/source_spec.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"
#include "engine/plan/compilers/remote_access_settings.h"

namespace sorbel {

namespace {

const Json* rest_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> rest_text(const Json& object, std::string_view key) {
  const Json* v = rest_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string rest_text_or(const Json& object, std::string_view key, std::string_view fallback) {
  return rest_text(object, key).value_or(std::string(fallback));
}

// A count; absent, not a whole non-negative number, or 0 give `fallback`.
std::uint64_t rest_count(const Json& object, std::string_view key, std::uint64_t fallback) {
  const Json* v = rest_member(object, key);
  if (v == nullptr || !v->is_number_integer()) return fallback;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n == 0 ? fallback : n;
  }
  const auto n = v->get<std::int64_t>();
  return n <= 0 ? fallback : static_cast<std::uint64_t>(n);
}

bool rest_flag(const Json& object, std::string_view key) {
  const Json* v = rest_member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Result<RestPaging> rest_paging_of(const Json* paging) {
  RestPaging out;
  if (paging == nullptr || !paging->is_object()) return out;
  const std::string kind = rest_text_or(*paging, "kind", "none");
  if (kind == "none") return out;
  if (kind == "cursor") {
    out.kind = RestPagingKind::Cursor;
    out.cursor_path = rest_text_or(*paging, "cursor_path", "");
    out.cursor_param = rest_text_or(*paging, "cursor_param", "");
    if (out.cursor_path.empty() || out.cursor_param.empty()) out.kind = RestPagingKind::None;
  } else if (kind == "offset") {
    out.kind = RestPagingKind::Offset;
    out.offset_param = rest_text_or(*paging, "offset_param", "offset");
    out.total_count_path = rest_text(*paging, "total_count_path");
    out.page_size = rest_count(*paging, "page_size", 100);
  } else if (kind == "page") {
    out.kind = RestPagingKind::Page;
    out.page_param = rest_text_or(*paging, "page_param", "page");
    // The start page may be 0; only a missing or malformed one is 1.
    const Json* start = rest_member(*paging, "start_page");
    out.start_page = 1;
    if (start != nullptr && start->is_number_unsigned()) out.start_page = start->get<std::uint64_t>();
    else if (start != nullptr && start->is_number_integer() && start->get<std::int64_t>() >= 0)
      out.start_page = static_cast<std::uint64_t>(start->get<std::int64_t>());
  } else if (kind == "link") {
    out.kind = RestPagingKind::Link;
  } else if (kind == "nextUrl") {
    out.kind = RestPagingKind::NextUrl;
    out.next_url_path = rest_text_or(*paging, "next_url_path", "/next");
  } else {
    return config_error(fmt::format(
        "rest: paging kind \"{}\" is not one of none, cursor, offset, page, link, nextUrl", kind));
  }
  return out;
}

std::optional<HttpSettings> rest_transport_of(const Json* http) {
  if (http == nullptr || !http->is_object()) return std::nullopt;
  HttpSettings s;
  if (std::uint64_t n = rest_count(*http, "read_timeout_secs", 0); n != 0) s.read_timeout_secs = n;
  if (std::uint64_t n = rest_count(*http, "connect_timeout_secs", 0); n != 0) s.connect_timeout_secs = n;
  s.proxy = rest_text(*http, "proxy");
  s.user_agent = rest_text(*http, "user_agent");
  return s;
}

std::optional<OAuthClientSpec> rest_oauth_of(const Json* oauth) {
  if (oauth == nullptr || !oauth->is_object()) return std::nullopt;
  OAuthClientSpec s;
  s.token_url = rest_text_or(*oauth, "token_url", "");
  s.client_id = rest_text_or(*oauth, "client_id", "");
  s.client_secret = rest_text_or(*oauth, "client_secret", "");
  s.scope = rest_text(*oauth, "scope");
  s.basic_auth = rest_flag(*oauth, "basic_auth");
  return s;
}

}  // namespace

std::string_view rest_paging_kind_name(RestPagingKind kind) {
  switch (kind) {
    case RestPagingKind::None: return "none";
    case RestPagingKind::Cursor: return "cursor";
    case RestPagingKind::Offset: return "offset";
    case RestPagingKind::Page: return "page";
    case RestPagingKind::Link: return "link";
    case RestPagingKind::NextUrl: return "nextUrl";
  }
  return "none";
}

std::string_view rest_parent_error_name(RestParentErrorMode mode) {
  switch (mode) {
    case RestParentErrorMode::Fail: return "fail";
    case RestParentErrorMode::Skip: return "skip";
    case RestParentErrorMode::Reject: return "reject";
  }
  return "fail";
}

Result<RestSourceSpec> rest_source_spec_of(const Json& settings, std::string_view relation) {
  if (!settings.is_object()) return config_error("rest: the stage settings are not a JSON object");
  RestSourceSpec s;
  s.transport = rest_transport_of(rest_member(settings, "http"));
  s.relation = rest_text(settings, "node_id").value_or(std::string(relation));
  if (s.relation.empty()) s.relation = std::string(relation);
  s.parent_relation = rest_text(settings, "parent_relation");
  s.url_template = rest_text(settings, "url_template");
  s.parent_key_column = rest_text(settings, "parent_key_column");
  if (s.parent_key_column && s.parent_key_column->empty()) s.parent_key_column.reset();
  if (const Json* access = rest_member(settings, "remote_access"))
    s.remote_access = remote_access_from_settings(*access);
  s.incremental_field = rest_text(settings, "incremental_field");
  if (s.incremental_field && s.incremental_field->empty()) s.incremental_field.reset();
  s.incremental_initial = rest_text_or(settings, "incremental_initial", "");

  const std::string mode = rest_text_or(settings, "on_parent_error", "fail");
  if (mode == "fail") s.on_parent_error = RestParentErrorMode::Fail;
  else if (mode == "skip") s.on_parent_error = RestParentErrorMode::Skip;
  else if (mode == "reject") s.on_parent_error = RestParentErrorMode::Reject;
  else
    return config_error(fmt::format("rest: onParentError \"{}\" is not one of fail, skip, reject", mode));

  s.url = rest_text_or(settings, "url", "");
  s.method = rest_text_or(settings, "method", "GET");
  if (s.method.empty()) s.method = "GET";
  if (const Json* headers = rest_member(settings, "headers"); headers != nullptr && headers->is_array())
    for (const Json& pair : *headers)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        s.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  s.body = rest_text(settings, "body");
  s.response_path = rest_text_or(settings, "response_path", "");
  TRY_ASSIGN(s.paging, rest_paging_of(rest_member(settings, "paging")));
  s.raw_response_destination = rest_text_or(settings, "raw_response_destination", "");
  s.oauth = rest_oauth_of(rest_member(settings, "oauth"));
  if (const Json* columns = rest_member(settings, "columns"); columns != nullptr && columns->is_array() &&
                                                              !columns->empty()) {
    auto read = columns_from_value(*columns);
    if (!read) return config_error(fmt::format("rest: the declared columns cannot be read: {}", read.error()));
    s.columns = std::move(*read);
  }
  s.max_requests = rest_count(settings, "max_requests", 1000);
  s.concurrency = rest_count(settings, "concurrency", 1);
  s.max_pages = rest_count(settings, "max_pages", 100);
  s.checkpoint = rest_flag(settings, "checkpoint");
  s.xml_response = rest_flag(settings, "xml_response");
  s.response_metadata = rest_flag(settings, "response_metadata");
  return s;
}

}  // namespace sorbel
