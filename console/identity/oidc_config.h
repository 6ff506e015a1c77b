#pragma once
// The console's OpenID Connect sign-in configuration, `<workspace>/.sorbel/oidc.json`. Read once
// when `serve` starts; without the file the console offers no OIDC sign-in.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/forms/identity_forms.h"

namespace sorbel {

struct OidcConfig {
  // The provider's issuer URL, as written; it starts with "https://".
  std::string issuer;
  std::string client_id;
  // Sent in the token request only when not blank (then untrimmed).
  std::string client_secret;
  std::string redirect_uri;
  // default_oidc_scopes() when absent; an explicit empty list stays empty.
  std::vector<std::string> scopes;
  // Tried in order; the first match gives the role.
  std::vector<RoleMapping> role_mappings;
  // The role when no mapping matches; none (absent or null) refuses such users.
  std::optional<ConsoleRole> default_role;
  // When not empty: sent as acr_values, and the token's "acr" must be one of them.
  std::vector<std::string> acr_values;
  // When not empty: the token's "amr" list must hold at least one of them.
  std::vector<std::string> amr_required;
};

// Every key oidc.json is read for: the configuration's and a role mapping's.
std::vector<std::string_view> oidc_config_keys();

// "openid", "profile", "email", in that order.
std::vector<std::string> default_oidc_scopes();

// The issuer with every trailing "/" removed: the form it is compared in and the discovery URL
// is built from.
std::string_view oidc_issuer_base(std::string_view issuer);

// Parses the text of oidc.json and applies its checks. Errors are the descriptions only, with
// the member at fault named ("missing field `clientId`", "duplicate field `issuer`",
// "roleMappings: unknown variant `Admin`, ...", "issuer and clientId are required", "issuer
// must be https"); load_oidc_config puts the file's path in front.
std::expected<OidcConfig, std::string> parse_oidc_config(std::string_view text);

// The configuration of the workspace. Nothing when `.sorbel/oidc.json` cannot be read as UTF-8
// text (missing, a folder, no permission, not UTF-8): the console then runs without OIDC
// sign-in. An invalid file gives "{path}: {description}", which `serve` reports before exiting
// with code 2. A file over 1 MiB is refused as invalid rather than read.
std::expected<std::optional<OidcConfig>, std::string> load_oidc_config(
    const std::filesystem::path& workspace);

}  // namespace sorbel
