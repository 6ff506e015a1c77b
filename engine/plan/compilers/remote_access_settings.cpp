#include "engine/plan/compilers/remote_access_settings.h"

#include <nlohmann/json.hpp>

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

}  // namespace sorbel
