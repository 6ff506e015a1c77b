#include "console/identity/oidc_config.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace ri = records_internal;

namespace {

// A sign-in configuration is a few hundred bytes; the cap only keeps a wrong file (a log, a
// device) from being read whole.
constexpr std::size_t kOidcConfigFileCap = std::size_t{1} << 20;

// Reads one member, naming it in front of the reader's description so that a wrong type says
// which member holds it.
template <class F>
auto read_oidc_member(std::string_view member, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const ri::RecordReadError& e) {
    ri::fail(fmt::format("{}: {}", member, e.message));
  }
}

OidcConfig read_oidc_config_value(const Json& v) {
  ri::Fields f(v, "OidcConfig",
               {{"issuer", true}, {"clientId", true}, {"clientSecret"}, {"redirectUri", true},
                {"scopes"}, {"roleMappings"}, {"defaultRole"}, {"acrValues"}, {"amrRequired"}});
  OidcConfig c;
  // A missing member already names itself ("missing field `issuer`").
  const Json& issuer = f.req(0);
  const Json& client_id = f.req(1);
  const Json& redirect_uri = f.req(3);
  c.issuer = read_oidc_member("issuer", [&] { return ri::str(issuer); });
  c.client_id = read_oidc_member("clientId", [&] { return ri::str(client_id); });
  if (const Json* x = f.get(2)) c.client_secret = read_oidc_member("clientSecret", [&] { return ri::str(*x); });
  c.redirect_uri = read_oidc_member("redirectUri", [&] { return ri::str(redirect_uri); });
  c.scopes = default_oidc_scopes();
  if (const Json* x = f.get(4)) c.scopes = read_oidc_member("scopes", [&] { return ri::strings(*x); });
  if (const Json* x = f.get(5)) {
    auto mappings = role_mappings_from_value(*x);
    if (!mappings) ri::fail(fmt::format("roleMappings: {}", mappings.error()));
    c.role_mappings = std::move(*mappings);
  }
  if (const Json* x = f.opt(6)) {
    auto role = console_role_from_value(*x);
    if (!role) ri::fail(fmt::format("defaultRole: {}", role.error()));
    c.default_role = *role;
  }
  if (const Json* x = f.get(7)) c.acr_values = read_oidc_member("acrValues", [&] { return ri::strings(*x); });
  if (const Json* x = f.get(8)) c.amr_required = read_oidc_member("amrRequired", [&] { return ri::strings(*x); });
  return c;
}

}  // namespace

std::vector<std::string_view> oidc_config_keys() {
  return {"issuer",     "clientId",  "clientSecret", "redirectUri", "scopes",   "roleMappings",
          "defaultRole", "acrValues", "amrRequired",  "claim",       "contains", "role"};
}

std::vector<std::string> default_oidc_scopes() { return {"openid", "profile", "email"}; }

std::string_view oidc_issuer_base(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return issuer;
}

std::expected<OidcConfig, std::string> parse_oidc_config(std::string_view text) {
  auto config = ri::guarded<OidcConfig>([&] {
    const std::vector<std::string_view> keys = oidc_config_keys();
    return read_oidc_config_value(ri::read_json_text_checked(text, keys));
  });
  if (!config) return config;
  if (trim_view(config->issuer).empty() || trim_view(config->client_id).empty())
    return std::unexpected(std::string("issuer and clientId are required"));
  if (!config->issuer.starts_with("https://"))
    return std::unexpected(std::string("issuer must be https"));
  return config;
}

std::expected<std::optional<OidcConfig>, std::string> load_oidc_config(
    const std::filesystem::path& workspace) {
  const std::filesystem::path path = workspace / ".sorbel" / "oidc.json";
  auto text = read_utf8_text_file(path, kOidcConfigFileCap);
  if (!text) {
    if (text.error().code == EFBIG)
      return std::unexpected(fmt::format("{}: {}", path.string(), text.error().reason));
    return std::optional<OidcConfig>();
  }
  auto config = parse_oidc_config(*text);
  if (!config) return std::unexpected(fmt::format("{}: {}", path.string(), config.error()));
  return std::optional<OidcConfig>(std::move(*config));
}

}  // namespace sorbel
