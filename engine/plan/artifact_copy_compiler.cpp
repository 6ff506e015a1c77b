#include "engine/plan/artifact_copy_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

Json access_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> access_settings_text(const Json& j, const char* key) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::uint64_t artifact_copy_part_size(const Json& props) {
  const std::uint64_t n = value_as_u64(find_prop(props, "partSizeMb")).value_or(0);
  if (n == 0) return 8 * kMiB;
  if (n < 5) return 5 * kMiB;
  // Beyond this the MiB count would overflow; the executor refuses parts over 5 GiB anyway.
  if (n > (UINT64_MAX / kMiB)) return UINT64_MAX;
  return n * kMiB;
}

Result<void> compile_artifact_copy(const PipelineNode& node, std::string_view component_id,
                                   const Json& props, const NodeInputs& inputs, PlanStage& stage) {
  auto main = main_input_relation(inputs);
  if (!main) return config_error(missing_main_input_error(node));
  auto destination = prop_non_blank_text(props, "destination");
  if (!destination)
    return config_error(
        fmt::format("{}: destination required - an s3:// prefix or a local directory", component_id));
  Json s = Json::object();
  s["node_id"] = node.id;
  s["input_relation"] = *main;
  s["uri_column"] = prop_non_blank_text(props, "uriColumn").value_or("uri");
  s["destination"] = *destination;
  s["naming"] = prop_non_blank_text(props, "naming").value_or("keep");
  s["if_exists"] = prop_non_blank_text(props, "ifExists").value_or("skip");
  s["remote"] = remote_access_settings(remote_access_options(props));
  s["part_size_bytes"] = artifact_copy_part_size(props);
  stage.sql.clear();
  stage.input_relation = *main;
  stage.native = NativeStage{kArtifactCopyKind, JsonValue(std::move(s))};
  return {};
}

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
