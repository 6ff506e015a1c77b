#include "engine/connectors/services/salesforce/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "engine/connectors/services/oauth_token.h"
#include "engine/doc/node_props.h"
#include "engine/connectors/services/service_http.h"
#include "engine/readers/http_options.h"

namespace sorbel {

std::string salesforce_setting_text(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> salesforce_setting_count(const Json& settings, std::string_view key) {
  return value_as_u64(find_prop(settings, key));
}

SalesforceWriteSettings salesforce_write_settings(const Json& settings) {
  SalesforceWriteSettings s;
  s.relation = salesforce_setting_text(settings, "relation");
  s.api_version = salesforce_setting_text(settings, "api_version");
  if (s.api_version.empty()) s.api_version = "v60.0";
  s.object = salesforce_setting_text(settings, "object");
  s.operation = salesforce_setting_text(settings, "operation");
  s.id_field = salesforce_setting_text(settings, "id_field");
  if (s.id_field.empty()) s.id_field = "Id";
  s.external_id_field = salesforce_setting_text(settings, "external_id_field");
  if (std::string path = salesforce_setting_text(settings, "results_path"); !path.empty()) s.results_path = path;
  return s;
}

Result<SalesforceSession> salesforce_sign_in(const Json& settings, std::string_view word) {
  std::string instance = salesforce_setting_text(settings, "instance_url");
  std::string token = salesforce_setting_text(settings, "access_token");
  auto oauth = settings.is_object() ? settings.find("oauth") : settings.end();
  if (oauth != settings.end() && oauth->is_object()) {
    OAuthClientSpec spec;
    spec.token_url = salesforce_setting_text(*oauth, "token_url");
    spec.client_id = salesforce_setting_text(*oauth, "client_id");
    spec.client_secret = salesforce_setting_text(*oauth, "client_secret");
    if (auto scope = oauth->find("scope"); scope != oauth->end() && scope->is_string())
      spec.scope = scope->get<std::string>();
    TRY_ASSIGN(OAuthToken granted, fetch_oauth_client_token(spec));
    token = std::move(granted.access_token);
    if (granted.instance_url && !granted.instance_url->empty()) instance = std::move(*granted.instance_url);
    if (instance.empty())
      return config_error(fmt::format(
          "{}: OAuth token response carried no instance_url and no instanceUrl was configured", word));
  }
  return SalesforceSession{std::move(token), std::string(endpoint_without_trailing_slashes(instance))};
}

}  // namespace sorbel
