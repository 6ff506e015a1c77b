#include "engine/plan/compilers/remote_access_settings.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/context/remote/sftp_url.h"
#include "engine/context/s3/objects.h"
#include "engine/readers/host_reach.h"

namespace sorbel {

namespace {

Json access_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> access_settings_text(const Json& j, const char* key) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

Json remote_access_settings(const RemoteAccessOptions& access) {
  Json headers = Json::array();
  for (const auto& [name, value] : access.headers) headers.push_back(Json::array({name, value}));
  Json s3 = nullptr;
  if (access.s3) {
    s3 = Json{{"accessKey", access.s3->access_key},
              {"secretKey", access.s3->secret_key},
              {"region", access.s3->region},
              {"sessionToken", access_text_or_null(access.s3->session_token)},
              {"endpoint", access_text_or_null(access.s3->endpoint)},
              {"urlStyle", access_text_or_null(access.s3->url_style)},
              {"useSsl", access.s3->use_tls}};
  }
  return Json{{"headers", std::move(headers)},
              {"s3", std::move(s3)},
              {"user", access_text_or_null(access.user)},
              {"password", access_text_or_null(access.password)},
              {"privateKey", access_text_or_null(access.private_key)},
              {"keyPassphrase", access_text_or_null(access.key_passphrase)},
              {"hostFingerprint", access_text_or_null(access.host_fingerprint)}};
}

RemoteAccessOptions remote_access_from_settings(const Json& settings) {
  RemoteAccessOptions access;
  if (!settings.is_object()) return access;
  if (auto it = settings.find("headers"); it != settings.end() && it->is_array()) {
    for (const Json& pair : *it)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        access.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  if (auto it = settings.find("s3"); it != settings.end() && it->is_object()) {
    S3ClientConfig c;
    c.access_key = access_settings_text(*it, "accessKey").value_or("");
    c.secret_key = access_settings_text(*it, "secretKey").value_or("");
    c.region = access_settings_text(*it, "region").value_or("us-east-1");
    c.session_token = access_settings_text(*it, "sessionToken");
    c.endpoint = access_settings_text(*it, "endpoint");
    c.url_style = access_settings_text(*it, "urlStyle");
    if (auto ssl = it->find("useSsl"); ssl != it->end() && ssl->is_boolean()) c.use_tls = ssl->get<bool>();
    access.s3 = std::move(c);
  }
  access.user = access_settings_text(settings, "user");
  access.password = access_settings_text(settings, "password");
  access.private_key = access_settings_text(settings, "privateKey");
  access.key_passphrase = access_settings_text(settings, "keyPassphrase");
  access.host_fingerprint = access_settings_text(settings, "hostFingerprint");
  return access;
}

void declare_remote_location(std::string_view location, const RemoteAccessOptions& access, ReachAccess how,
                             ReachShape shape, std::string_view property) {
  const std::string_view text = trim_view(location);
  if (text.empty()) return;
  const std::string scheme = ascii_lower(text.substr(0, text.find("://")));
  if (text.find("://") == std::string_view::npos) {
    declare_path(text, how, shape, property);
  } else if (scheme == "s3" || scheme == "s3a") {
    declare_path(text, how, shape, property);
    if (auto url = parse_s3_url(text); url && access.s3)
      declare_s3_endpoint(*access.s3, url->bucket, access.s3->endpoint ? "endpoint" : "region");
  } else if (scheme == "http" || scheme == "https") {
    declare_url_host(text, property, header_credential(access.headers));
  } else if (scheme == "sftp") {
    if (auto url = parse_sftp_url(text))
      declare_host_port(url->host, url->port, property,
                        credential_names({access.password ? "password" : "", access.private_key ? "privateKey" : ""}));
  } else {
    declare_path(text, how, shape, property);
  }
}

}  // namespace sorbel
