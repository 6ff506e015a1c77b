/*
 * Carries document input options, with their remote access settings, to JSON and back. The writing
 * and reading functions share only the key names, so a key has to change on both sides at once.
 * Writing puts every key in, with null for an unset optional; reading accepts partial or mistyped
 * input and falls back field by field instead of failing.
 */
#include "engine/readers/document_input_json.h"
#include <nlohmann/json.hpp>

namespace sorbel {

namespace {

// Null stands for unset and "" for set but empty, and doc_input_optional_text keeps the two apart
// on the way back.
Json doc_input_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A missing key, a null and a value of another type all give nullopt, so callers cannot tell them
// apart. A number is not turned into text.
std::optional<std::string> doc_input_optional_text(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json remote_access_to_json(const RemoteAccessOptions& access) {
  Json headers = Json::array();
  // Pairs in an array, not an object keyed by name, keep the order and repeated names: two
  // "Accept" headers stay two entries.
  for (const auto& [name, value] : access.headers) headers.push_back(Json::array({name, value}));
  // Stays null without S3 settings; the reader takes only an object, so null leaves its s3 unset.
  Json s3 = nullptr;
  if (access.s3) {
    s3 = Json{{"accessKey", access.s3->access_key},
              {"secretKey", access.s3->secret_key},
              {"region", access.s3->region},
              {"sessionToken", doc_input_text_or_null(access.s3->session_token)},
              {"endpoint", doc_input_text_or_null(access.s3->endpoint)},
              {"urlStyle", doc_input_text_or_null(access.s3->url_style)},
              {"useSsl", access.s3->use_tls}};
  }
  // nlohmann reads a braced list as an object only while each entry is a pair starting with a
  // string; one entry of another shape would turn the whole list into an array.
  return Json{{"headers", std::move(headers)},
              {"s3", std::move(s3)},
              {"user", doc_input_text_or_null(access.user)},
              {"password", doc_input_text_or_null(access.password)},
              {"privateKey", doc_input_text_or_null(access.private_key)},
              {"keyPassphrase", doc_input_text_or_null(access.key_passphrase)},
              {"hostFingerprint", doc_input_text_or_null(access.host_fingerprint)}};
}

RemoteAccessOptions remote_access_from_json(const Json& value) {
  RemoteAccessOptions access;
  if (!value.is_object()) return access;
  // Entries that are not exactly two strings are dropped one by one: from [["A","1"],["B"]] only A
  // is kept.
  if (auto h = value.find("headers"); h != value.end() && h->is_array()) {
    for (const Json& pair : *h)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        access.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  // Any object switches S3 on, even an empty one: the keys are then "", the region "us-east-1",
  // and use_tls keeps the default of S3ClientConfig unless `useSsl` is a boolean.
  if (auto s = value.find("s3"); s != value.end() && s->is_object()) {
    S3ClientConfig s3;
    s3.access_key = doc_input_optional_text(*s, "accessKey").value_or("");
    s3.secret_key = doc_input_optional_text(*s, "secretKey").value_or("");
    s3.region = doc_input_optional_text(*s, "region").value_or("us-east-1");
    s3.session_token = doc_input_optional_text(*s, "sessionToken");
    s3.endpoint = doc_input_optional_text(*s, "endpoint");
    s3.url_style = doc_input_optional_text(*s, "urlStyle");
    if (auto t = s->find("useSsl"); t != s->end() && t->is_boolean()) s3.use_tls = t->get<bool>();
    access.s3 = std::move(s3);
  }
  access.user = doc_input_optional_text(value, "user");
  access.password = doc_input_optional_text(value, "password");
  access.private_key = doc_input_optional_text(value, "privateKey");
  access.key_passphrase = doc_input_optional_text(value, "keyPassphrase");
  access.host_fingerprint = doc_input_optional_text(value, "hostFingerprint");
  return access;
}

Json document_input_to_json(const DocumentInputOptions& options) {
  return Json{{"uriColumn", options.uri_column},
              {"shaColumn", options.sha_column},
              {"carryColumns", options.carry_columns},
              {"inputRelation", doc_input_text_or_null(options.input_relation)},
              {"remote", remote_access_to_json(options.remote)}};
}

DocumentInputOptions document_input_from_json(const Json& value) {
  DocumentInputOptions options;
  if (!value.is_object()) return options;
  // Both column names are assigned only when the JSON holds text, so the defaults of
  // DocumentInputOptions survive a missing or null key.
  if (auto u = doc_input_optional_text(value, "uriColumn")) options.uri_column = *u;
  if (auto s = doc_input_optional_text(value, "shaColumn")) options.sha_column = *s;
  // Names that are not strings are skipped and the rest keep their order: ["id", 7, "name"] adds
  // "id" and "name".
  if (auto c = value.find("carryColumns"); c != value.end() && c->is_array())
    for (const Json& name : *c)
      if (name.is_string()) options.carry_columns.push_back(name.get<std::string>());
  options.input_relation = doc_input_optional_text(value, "inputRelation");
  // A null or any other non-object is fine here, as remote_access_from_json answers it with
  // default settings.
  if (auto r = value.find("remote"); r != value.end()) options.remote = remote_access_from_json(*r);
  return options;
}

}  // namespace sorbel
