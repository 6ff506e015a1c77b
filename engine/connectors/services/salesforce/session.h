#pragma once
// How the three Salesforce stages sign in: with the node's bearer token and instance URL, or
// with an OAuth 2.0 client-credentials grant whose answer may name the org's instance. The
// token is asked for once per stage run and never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct SalesforceSession {
  std::string token;
  std::string base;  // the org's instance URL without trailing "/"

  // "Bearer {token}", the Authorization value of every request.
  std::string authorization() const { return "Bearer " + token; }
};

// The session of a stage whose settings record carries "instance_url", "access_token" and
// "oauth" (null, or {"token_url", "client_id", "client_secret", "scope"}). With "oauth" the
// token comes from fetch_oauth_client_token (its error unchanged) and the instance from its
// answer, else from "instance_url"; neither gives Config "{word}: OAuth token response carried
// no instance_url and no instanceUrl was configured". `word` is "salesforce" or "salesforce
// bulk".
Result<SalesforceSession> salesforce_sign_in(const Json& settings, std::string_view word);

// The text member `key` of a settings record; empty when absent or not a string.
std::string salesforce_setting_text(const Json& settings, std::string_view key);

// The member `key` when it is a JSON integer from 0 to 2^64-1; none otherwise.
std::optional<std::uint64_t> salesforce_setting_count(const Json& settings, std::string_view key);

// What the composite and the Bulk API sinks read alike from their settings record: the
// upstream relation, the API version ("v60.0" when empty), the sObject and the operation, the
// record id column ("Id" when empty), the external id field of an upsert, and the folder of the
// per-record result files (none when empty).
struct SalesforceWriteSettings {
  std::string relation;
  std::string api_version;
  std::string object;
  std::string operation;
  std::string id_field;
  std::string external_id_field;
  std::optional<std::string> results_path;
};

SalesforceWriteSettings salesforce_write_settings(const Json& settings);

}  // namespace sorbel
