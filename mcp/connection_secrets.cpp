#include "mcp/connection_secrets.h"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "secrets/sealed_value.h"

namespace sorbel::mcp {
namespace {

constexpr std::string_view kConnectionMask = "***";

bool connection_secret_named(std::string_view key) { return is_secret_field_name(ascii_lower(key)); }

// A placeholder names where the secret comes from at run time; a blank value hides nothing.
bool connection_literal_text(std::string_view text) {
  std::string_view t = trim_view(text);
  return !t.empty() && !t.starts_with("${");
}

// The user part of a URL: the text between "://" and the last "@" before the first "/" after
// it. The last "@", not the first, so that a password holding an unencoded "@" is hidden whole.
struct UrlUserPart {
  std::size_t begin = 0, end = 0;  // [begin, end) of the user part; the "@" stands at `end`
};

std::optional<UrlUserPart> url_user_part(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::size_t begin = scheme_end + 3;
  std::string_view rest = url.substr(begin);
  std::size_t slash = rest.find('/');
  std::size_t at = rest.substr(0, slash == std::string_view::npos ? rest.size() : slash).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UrlUserPart{begin, begin + at};
}

// One "name=value" parameter of a URL or connection string whose name is secret-named.
struct UrlSecretParam {
  std::size_t value_begin = 0, value_end = 0;
};

bool connection_param_secret_named(std::string_view name) {
  std::string lowered = ascii_lower(trim_view(name));
  // Parameter names that carry a credential only inside a URL or connection string: ODBC's
  // password, and the signatures of Azure SAS and S3 presigned URLs.
  return lowered == "pwd" || lowered == "sig" || lowered == "x-amz-signature" ||
         is_secret_field_name(lowered);
}

// Parameters start the text or follow "?", "&" or ";"; a value ends at the next "&" or ";",
// or, written in ODBC braces, at the closing brace.
std::vector<UrlSecretParam> url_secret_params(std::string_view url) {
  std::vector<UrlSecretParam> out;
  std::size_t pos = 0;
  while (pos <= url.size()) {
    std::size_t seg_end = url.find_first_of("?&;", pos);
    if (seg_end == std::string_view::npos) seg_end = url.size();
    std::string_view segment = url.substr(pos, seg_end - pos);
    std::size_t eq = segment.find('=');
    std::size_t next = seg_end + 1;
    if (eq != std::string_view::npos && connection_param_secret_named(segment.substr(0, eq))) {
      std::size_t value_begin = pos + eq + 1;
      std::size_t value_end = seg_end;
      std::size_t first = value_begin;
      while (first < url.size() && url[first] == ' ') ++first;
      if (first < url.size() && url[first] == '{') {
        std::size_t close = url.find('}', first);
        value_end = close == std::string_view::npos ? url.size() : close + 1;
        std::size_t after = url.find_first_of("&;", value_end);
        next = after == std::string_view::npos ? url.size() + 1 : after + 1;
      }
      out.push_back({value_begin, value_end});
    }
    pos = next;
  }
  return out;
}

// The password of a user part: what follows its first ":" that stands outside a "${...}"
// placeholder (a user name may itself be one, and placeholders hold ":").
std::optional<std::string_view> user_part_password(std::string_view user) {
  for (std::size_t i = 0; i < user.size(); ++i) {
    if (user.compare(i, 2, "${") == 0) {
      std::size_t close = user.find('}', i);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
      continue;
    }
    if (user[i] == ':') return user.substr(i + 1);
  }
  return std::nullopt;
}

}  // namespace

bool is_url_like_field_name(std::string_view key) {
  const std::string k = ascii_lower(key);
  return k == "url" || k == "uri" || k == "endpoint" || k == "connectionstring" || k == "dsn";
}

std::string mask_url_credentials(std::string_view url) {
  std::string out(url);
  // Parameters first, from the end, so that earlier offsets stay valid; the user part lies
  // before every parameter that follows a "?" and is replaced last.
  auto params = url_secret_params(url);
  auto user = url_user_part(url);
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (user && it->value_begin < user->end) continue;  // inside the user part, hidden with it
    out.replace(it->value_begin, it->value_end - it->value_begin, kConnectionMask);
  }
  if (user) out.replace(user->begin, user->end - user->begin, kConnectionMask);
  return out;
}

bool url_holds_literal_secret(std::string_view url) {
  if (auto user = url_user_part(url)) {
    if (auto password = user_part_password(url.substr(user->begin, user->end - user->begin));
        password && connection_literal_text(*password))
      return true;
  }
  for (const UrlSecretParam& p : url_secret_params(url))
    if (connection_literal_text(url.substr(p.value_begin, p.value_end - p.value_begin))) return true;
  return false;
}

void mask_connection_secrets(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) mask_connection_secrets(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    Json& member = it.value();
    if (connection_secret_named(it.key()) && (member.is_string() || member.is_number())) {
      member = std::string(kConnectionMask);
    } else if (is_url_like_field_name(it.key()) && member.is_string()) {
      member = mask_url_credentials(member.get_ref<const std::string&>());
    } else {
      mask_connection_secrets(member);
    }
  }
}

std::optional<std::string> find_literal_secret_field(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value)
      if (auto hit = find_literal_secret_field(element)) return hit;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& member = it.value();
    if (connection_secret_named(it.key())) {
      if (member.is_number()) return it.key();
      if (member.is_string() && connection_literal_text(member.get_ref<const std::string&>())) return it.key();
    } else if (is_url_like_field_name(it.key()) && member.is_string() &&
               url_holds_literal_secret(member.get_ref<const std::string&>())) {
      return it.key();
    }
    if (auto hit = find_literal_secret_field(member)) return hit;
  }
  return std::nullopt;
}

}  // namespace sorbel::mcp
