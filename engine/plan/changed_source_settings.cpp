/*
 * Flattens the properties of one node into a single JSON object of plain values. The address is
 * checked first, so a node without one fails before anything else is read. Connection options come
 * from remote_access_options, and the rest is read from the properties directly. Optional texts
 * pass through text_or_null, so the result has the same keys for every node.
 */
#include "engine/plan/changed_source_settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Result<Json> changed_source_settings(std::string_view component_id, std::string_view node_id,
                                     const Json& props) {
  const Json* uri = find_prop(props, "uri");
  // The "url" property is consulted only when "uri" is absent or not a string.
  if (uri == nullptr || !uri->is_string()) uri = find_prop(props, "url");
  if (uri == nullptr || !uri->is_string() || uri->get<std::string>().empty())
    return config_error(fmt::format("{}: uri required", component_id));

  const RemoteAccessOptions access = remote_access_options(props);
  Json headers = Json::array();
  // Pairs in an array keep the order of the headers and would keep a repeated name, which an
  // object's keys could not.
  for (const auto& [name, value] : access.headers) headers.push_back(Json::array({name, value}));
  Json s3 = nullptr;
  if (access.s3) {
    s3 = Json{{"accessKey", access.s3->access_key},
              {"secretKey", access.s3->secret_key},
              {"region", access.s3->region},
              {"sessionToken", text_or_null(access.s3->session_token)},
              {"endpoint", text_or_null(access.s3->endpoint)},
              {"urlStyle", text_or_null(access.s3->url_style)},
              {"useSsl", access.s3->use_tls}};
  }
  // An absent value, one that value_as_u64 cannot read and an explicit 0 all end up as 1000; 5
  // stays 5.
  std::uint64_t max_entries = value_as_u64(find_prop(props, "maxEntries")).value_or(0);
  if (max_entries == 0) max_entries = 1000;
  std::optional<std::string> suffix;
  if (const Json* s = find_prop(props, "suffix"); s && s->is_string() && !s->get<std::string>().empty())
    suffix = s->get<std::string>();

  return Json{{"node", std::string(node_id)},
              {"uri", uri->get<std::string>()},
              {"headers", std::move(headers)},
              {"suffix", text_or_null(suffix)},
              {"user", text_or_null(access.user)},
              {"password", text_or_null(access.password)},
              {"privateKey", text_or_null(access.private_key)},
              {"keyPassphrase", text_or_null(access.key_passphrase)},
              {"hostFingerprint", text_or_null(access.host_fingerprint)},
              {"s3", std::move(s3)},
              {"maxEntries", max_entries},
              {"listing", prop_bool(props, "listing", false)},
              {"trackState", prop_bool(props, "trackState", true)}};
}

}  // namespace sorbel
