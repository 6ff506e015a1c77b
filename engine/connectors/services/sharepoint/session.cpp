#include "engine/connectors/services/sharepoint/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>

#include "engine/base/base64_text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/services/service_http.h"
#include "engine/connectors/services/sharepoint/ntlm.h"
#include "engine/connectors/services/redact_secret.h"
#include "engine/connectors/services/sharepoint/atom.h"

namespace sorbel {

namespace {

constexpr std::string_view kSharePointSiteExample = "https://sharepoint.example.com/sites/team";
constexpr std::string_view kSharePointAccept = "application/json;odata=nometadata";
// The characters an OData string literal keeps unencoded inside a REST path.
constexpr std::string_view kSharePointPathKeep = "'()/!*,;=:@";

// Where a response header of that name (in any letter case) holds each of its values.
std::vector<std::string_view> sharepoint_header_values(const HttpResponse& response, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : response.headers)
    if (iequals_ascii(k, name)) out.emplace_back(v);
  return out;
}

// The scheme word a 401 answer offers for NTLM tokens: "NTLM" before "Negotiate".
std::optional<std::string> sharepoint_ntlm_scheme(const std::vector<std::string_view>& offers) {
  auto offered = [&](std::string_view word) {
    for (std::string_view v : offers) {
      const std::string_view t = trim_view(v);
      if (iequals_ascii(t, word)) return true;
      if (t.size() > word.size() && t[word.size()] == ' ' && iequals_ascii(t.substr(0, word.size()), word))
        return true;
    }
    return false;
  };
  if (offered("NTLM")) return "NTLM";
  if (offered("Negotiate")) return "Negotiate";
  return std::nullopt;
}

// The token after `scheme` in the first value that carries one.
std::optional<std::string> sharepoint_challenge_token(const std::vector<std::string_view>& offers,
                                                      std::string_view scheme) {
  for (std::string_view v : offers) {
    const std::string_view t = trim_view(v);
    if (t.size() <= scheme.size() || t[scheme.size()] != ' ' || !iequals_ascii(t.substr(0, scheme.size()), scheme))
      continue;
    const std::string_view token = trim_view(t.substr(scheme.size()));
    if (!token.empty()) return std::string(token);
  }
  return std::nullopt;
}

// The detail of an error answer: the OData message of its JSON (or Atom XML) body, else the
// body's first 300 characters.
std::string sharepoint_error_detail(const HttpResponse& response) {
  const std::string text = is_valid_utf8(response.body) ? response.body : std::string();
  const std::string_view trimmed = trim_view(text);
  std::optional<Json> parsed;
  if (trimmed.starts_with("<")) {
    if (auto xml = sharepoint_xml_json(text)) parsed = std::move(*xml);
  } else if (!trimmed.empty()) {
    try {
      parsed = Json::parse(text);
    } catch (const Json::exception&) {
    }
  }
  if (parsed) {
    const Json::json_pointer pointer("/odata.error/message/value");
    if (parsed->contains(pointer) && parsed->at(pointer).is_string()) return parsed->at(pointer).get<std::string>();
  }
  return std::string(utf8_prefix(text, 300));
}

// One leg: the request as given, with `authorization` when set, through the session's agent.
CappedAnswer sharepoint_send(SharePointSession& session, std::string_view method, const std::string& url,
                             const SharePointHeaders& headers, const std::optional<std::string>& authorization,
                             std::string_view body, const std::function<bool(std::string_view)>& download) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers = headers;
  if (authorization) request.headers.emplace_back("Authorization", *authorization);
  request.body = body;
  if (download) {
    request.body_sink = download;
    CappedAnswer out{session.agent.send(request), false};
    return out;
  }
  return send_with_body_cap(session.agent, std::move(request), kSharePointMaxAnswerBytes);
}

bool sharepoint_is_401(const CappedAnswer& answer) { return answer.outcome && answer.outcome->status == 401; }

// The end of an exchange: the answer when its status is 2xx, else the error it stands for.
Result<HttpResponse> sharepoint_finish(const SharePointSession& session, std::string_view method,
                                       const std::string& url, CappedAnswer answer) {
  const std::string shown = url_for_display(url);
  if (!answer.outcome) {
    if (answer.too_big)
      return query_error(
          fmt::format("sharepoint: {} {}: the answer is larger than {} bytes", method, shown, kSharePointMaxAnswerBytes));
    if (answer.outcome.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
    return query_error(fmt::format("sharepoint: {} {}: {}", method, shown,
                                   redact_secret(url_for_display(answer.outcome.error().message), session.password)));
  }
  HttpResponse& response = *answer.outcome;
  if (response.status >= 200 && response.status < 300) return std::move(response);
  if (response.status == 401)
    return query_error(fmt::format(
        "sharepoint: the server refused the sign-in for {} (HTTP 401). Check the user name (DOMAIN\\user or "
        "user@domain) and the password",
        session.user_name));
  return query_error(fmt::format("sharepoint: {} {} answered HTTP {}: {}", method, shown, response.status,
                                 redact_secret(sharepoint_error_detail(response), session.password)));
}

std::string sharepoint_quoted_list(const std::vector<std::string_view>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + debug_quoted(values[i]);
  return out + "]";
}

}  // namespace

Result<SharePointSession> sharepoint_check_settings(std::string_view site_url, std::string_view user_name,
                                                    std::string_view password) {
  std::string_view site = trim_view(site_url);
  while (site.ends_with('/')) site.remove_suffix(1);
  if (!site.starts_with("http://") && !site.starts_with("https://"))
    return config_error(fmt::format("sharepoint: siteUrl must be an http(s) URL, like {}, not {}",
                                    kSharePointSiteExample, debug_quoted(site_url)));
  // Credentials in the address would be sent by the HTTP client as a Basic sign-in, in the
  // clear, before NTLM is even asked for; and a query or fragment would swallow the API path.
  if (url_for_display(site) != site)
    return config_error("sharepoint: siteUrl must not carry a user name or password: put them in username and password");
  std::optional<std::string> origin = sharepoint_url_origin(site);
  if (!origin || site.find_first_of("?#") != std::string_view::npos)
    return config_error(fmt::format("sharepoint: siteUrl must be an http(s) URL, like {}, not {}",
                                    kSharePointSiteExample, debug_quoted(site_url)));
  const std::string_view name = trim_view(user_name);
  if (name.empty()) return config_error("sharepoint: username required (DOMAIN\\user or user@domain)");

  SharePointSession session{.site_url = std::string(site),
                            .user_name = std::string(name),
                            .user = std::string(name),
                            .domain = {},
                            .password = std::string(password),
                            .origin = std::move(*origin),
                            .agent = new_http_agent(http_settings_from_env({})),
                            .digest = std::nullopt};
  if (const std::size_t slash = name.find('\\'); slash != std::string_view::npos) {
    session.domain = std::string(name.substr(0, slash));
    session.user = std::string(name.substr(slash + 1));
  }
  return session;
}

std::string sharepoint_api_url(const SharePointSession& session, std::string_view path) {
  return fmt::format("{}/_api/{}", session.site_url, path);
}

std::string sharepoint_quote_path(std::string_view name) {
  std::string doubled;
  for (char c : name) {
    doubled.push_back(c);
    if (c == '\'') doubled.push_back('\'');
  }
  return percent_encode_keeping(doubled, kSharePointPathKeep);
}

std::optional<std::string> sharepoint_url_origin(std::string_view url) {
  std::string scheme;
  std::string_view rest;
  if (url.size() >= 7 && iequals_ascii(url.substr(0, 7), "http://")) {
    scheme = "http";
    rest = url.substr(7);
  } else if (url.size() >= 8 && iequals_ascii(url.substr(0, 8), "https://")) {
    scheme = "https";
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : port) {
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 65535) return std::nullopt;
  }
  return fmt::format("{}://{}:{}", scheme, ascii_lower(host), number);
}

Result<HttpResponse> sharepoint_ntlm_sign_in(SharePointSession& session, std::string_view method,
                                             const std::string& url, const SharePointHeaders& headers,
                                             std::string_view body,
                                             const std::function<bool(std::string_view)>& download) {
  const std::string shown = url_for_display(url);
  // 1: as it is; a site that asks for no sign-in, or a connection already signed in, ends here.
  CappedAnswer first = sharepoint_send(session, method, url, headers, std::nullopt, body, download);
  if (!sharepoint_is_401(first)) return sharepoint_finish(session, method, url, std::move(first));

  const std::vector<std::string_view> offers = sharepoint_header_values(*first.outcome, "www-authenticate");
  const std::optional<std::string> scheme = sharepoint_ntlm_scheme(offers);
  if (!scheme)
    return query_error(fmt::format(
        "sharepoint: {} asked for a sign-in this node does not do (it offered {}); only Windows authentication "
        "(NTLM) is supported",
        shown, sharepoint_quoted_list(offers)));

  // 2: the negotiate message, without the body (the server reads none before it has signed
  // the connection in).
  const std::string negotiate = ntlm_negotiate_message();
  CappedAnswer second = sharepoint_send(session, method, url, headers,
                                        *scheme + " " + encode_base64(negotiate), {}, download);
  if (!sharepoint_is_401(second)) return sharepoint_finish(session, method, url, std::move(second));

  const std::vector<std::string_view> challenges = sharepoint_header_values(*second.outcome, "www-authenticate");
  const std::optional<std::string> token = sharepoint_challenge_token(challenges, *scheme);
  if (!token)
    return query_error(fmt::format(
        "sharepoint: {} did not answer the NTLM negotiate with a challenge; a proxy or load balancer that does not "
        "keep the connection open breaks Windows sign-in",
        shown));
  auto decoded = decode_base64(*token);
  if (!decoded) return query_error(fmt::format("sharepoint: NTLM challenge is not base64: {}", decoded.error()));
  auto type = ntlm_message_type(*decoded);
  if (!type) return query_error(fmt::format("sharepoint: NTLM challenge: {}", type.error()));
  if (*type != 2)
    return query_error(fmt::format("sharepoint: expected an NTLM challenge, got message type {}", *type));
  auto challenge = parse_ntlm_challenge(*decoded);
  if (!challenge) return query_error(fmt::format("sharepoint: NTLM challenge: {}", challenge.error()));

  // 3: the authenticate message, with the body.
  auto authenticate =
      ntlm_authenticate_message(NtlmCredentials{session.user, session.domain, session.password}, *challenge);
  if (!authenticate) return query_error(fmt::format("sharepoint: NTLM authenticate message: {}", authenticate.error()));
  CappedAnswer third = sharepoint_send(session, method, url, headers,
                                       *scheme + " " + encode_base64(*authenticate), body, download);
  return sharepoint_finish(session, method, url, std::move(third));
}

Result<Json> sharepoint_answer_json(const HttpResponse& response, std::string_view url) {
  const std::string shown = url_for_display(url);
  if (trim_view(response.body).empty()) return Json(nullptr);
  const std::string type = ascii_lower(response.header("content-type").value_or(""));
  if (type.find("xml") != std::string::npos) {
    auto xml = sharepoint_xml_json(response.body);
    if (!xml) return query_error(fmt::format("sharepoint: {} answered XML that does not read: {}", shown, xml.error().message()));
    return xml;
  }
  try {
    return Json::parse(response.body);
  } catch (const Json::exception& e) {
    return query_error(fmt::format("sharepoint: {} answered something that is not JSON: {}", shown, e.what()));
  }
}

Result<Json> sharepoint_request(SharePointSession& session, std::string_view method, const std::string& url,
                                const SharePointHeaders& headers, std::string_view body) {
  SharePointHeaders all{{"Accept", std::string(kSharePointAccept)}};
  all.insert(all.end(), headers.begin(), headers.end());
  TRY_ASSIGN(HttpResponse response, sharepoint_ntlm_sign_in(session, method, url, all, body));
  return sharepoint_answer_json(response, url);
}

bool sharepoint_digest_fresh(const SharePointDigest& digest, std::chrono::steady_clock::time_point now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - digest.fetched).count();
  return age >= 0 && static_cast<std::uint64_t>(age) + 60 < digest.lifetime_secs;
}

Result<std::string> sharepoint_form_digest(SharePointSession& session) {
  if (session.digest && sharepoint_digest_fresh(*session.digest, std::chrono::steady_clock::now()))
    return session.digest->value;
  const std::string url = sharepoint_api_url(session, "contextinfo");
  TRY_ASSIGN(Json answer, sharepoint_request(session, "POST", url, {}, {}));
  const Json* value = answer.is_object() && answer.contains("FormDigestValue") ? &answer["FormDigestValue"] : nullptr;
  if (value == nullptr || !value->is_string())
    return query_error(fmt::format("sharepoint: {} gave no FormDigestValue", url_for_display(url)));
  std::uint64_t lifetime = 1800;
  if (auto it = answer.find("FormDigestTimeoutSeconds"); it != answer.end() && it->is_number_unsigned()) {
    lifetime = it->get<std::uint64_t>();
  } else if (it != answer.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    lifetime = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  session.digest = SharePointDigest{value->get<std::string>(), std::chrono::steady_clock::now(), lifetime};
  return session.digest->value;
}

Result<std::string> sharepoint_file_format(std::string_view file_name, const std::optional<std::string>& format) {
  std::string candidate;
  if (format) {
    std::string_view f = trim_view(*format);
    while (f.starts_with('.')) f.remove_prefix(1);
    candidate = ascii_lower(f);
  }
  if (candidate.empty()) {
    const std::size_t dot = file_name.rfind('.');
    candidate = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  }
  if (candidate == "csv" || candidate == "txt") return std::string("csv");
  if (candidate == "tsv") return std::string("tsv");
  if (candidate == "parquet") return std::string("parquet");
  if (candidate == "json" || candidate == "jsonl" || candidate == "ndjson") return std::string("json");
  if (candidate == "xlsx") return std::string("xlsx");
  return config_error(fmt::format(
      "sharepoint: cannot tell how to read or write {} (format {}); set format to csv, tsv, parquet, json or xlsx",
      debug_quoted(file_name), debug_quoted(candidate)));
}

Result<std::filesystem::path> sharepoint_temp_path(const std::filesystem::path& folder, std::string_view name,
                                                   std::string_view extension) {
  static std::atomic<std::uint64_t> counter{0};
  std::string safe;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    safe.push_back(keep ? c : '_');
  }
  TRY_ASSIGN(std::string random, random_name_suffix(12));
  return folder / fmt::format("sorbel-sharepoint-{}-{}-{}-{}.{}", ::getpid(), counter.fetch_add(1), safe, random,
                              extension);
}

}  // namespace sorbel
