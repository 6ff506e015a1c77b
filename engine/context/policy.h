#pragma once
// The workspace policy: what pipelines may do in an environment. It comes from up to two YAML
// (or JSON) files, the operator's file named by SORBEL_POLICY_FILE and the workspace's own
// .sorbel/policy.yaml, applied in that order; each file can only narrow what the earlier one
// allows. The system never writes a policy file.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/http/agent.h"
#include "engine/error.h"

namespace sorbel {

// One parsed policy file. Absent members are what the file does not say.
struct PolicyFile {
  std::optional<std::string> mode;
  std::set<std::string> componentsDeny;
  std::set<std::string> deniedSchemas;
  std::optional<std::set<std::string>> allowedDomains;
  std::optional<std::set<std::string>> allowedConnections;
  std::optional<std::set<std::string>> allowedS3Prefixes;
  std::optional<std::set<std::string>> allowedPaths;
  std::optional<bool> allowMutation;
  std::optional<bool> allowUnsigned;
  std::optional<bool> allowDuckdbExternalIo;
  std::optional<bool> allowLineageExport;
};

// The effective policy. An absent allow-list means no restriction; a present empty one allows
// nothing. Sets are iterated in byte order.
struct Policy {
  std::optional<std::set<std::string>> allowedDomains;
  std::optional<std::set<std::string>> allowedConnections;
  std::optional<std::set<std::string>> allowedS3Prefixes;
  std::optional<std::set<std::string>> allowedPaths;
  // "enforce" unless the operator's file says otherwise. Only the exact text "report" is
  // report-only; every other value, unknown ones included, enforces (see policy_reports_only).
  std::string mode = "enforce";
  // The displayed path of every file applied, operator's file first. Empty: no policy file.
  std::vector<std::string> sources;
  std::set<std::string> componentsDeny;
  std::set<std::string> deniedSchemas;
  bool allowMutation = true;
  bool allowUnsigned = true;
  bool allowDuckdbExternalIo = false;
  bool allowLineageExport = true;
};

// The effective policy for `workspace` (none: only the operator's file), read afresh from the
// files on every call. Errors (all Config):
//   "policy: SORBEL_POLICY_FILE names {} and it could not be read ({}). Refusing to run without
//    the policy it points at."
//   "policy: {}: {}" when the workspace file exists but cannot be read;
//   "policy: {} is not valid YAML or JSON: {}" for a malformed file or one of several documents.
// Shares nothing; safe on any thread.
Result<Policy> load_policy(const std::optional<std::filesystem::path>& workspace);

// Every key a policy file is read for, as "section.key" ("mode" stands alone).
std::vector<std::string_view> policy_file_keys();

// Parses one policy file's text; `display_path` names the file in errors.
Result<PolicyFile> parse_policy_file(std::string_view text, std::string_view display_path);

// Narrows `policy` by one file applied under `display_path`: deny sets grow, allow-lists
// intersect, a file's false turns a permission off. `mode` and the operator's
// allowDuckdbExternalIo are the caller's business (load_policy applies them).
void merge_policy(Policy& policy, const PolicyFile& file, std::string_view display_path);

// Whether `host` (lower-case) is covered by one of `allowed`: equal to an entry, or a
// sub-domain of it. A leading "*." on an entry changes nothing; an entry that is empty once
// those are stripped (a lone "*", "*.") allows nothing.
bool domain_allowed(const std::set<std::string>& allowed, std::string_view host);

// True when the policy is in report mode: findings are printed and nothing is refused. Only the
// exact text "report" counts, so a misspelt mode enforces rather than failing open.
bool policy_reports_only(const Policy& policy);

// The restricted-network flag of one policy: not report-only, an allowedDomains list present
// (even empty) and DuckDB's own network access not allowed.
bool policy_restricts_network(const Policy& policy);

// The workspace the cached checks and the per-call checks of this process use: SORBEL_WORKSPACE
// when set and not empty.
std::optional<std::filesystem::path> policy_workspace_from_env();

// The effective allowedDomains for the current SORBEL_POLICY_FILE and SORBEL_WORKSPACE, from a
// one-slot cache refilled when either variable changes (a file edited under the same variables
// is not seen until the process ends). A policy that cannot be loaded gives an empty set, so
// that every request is refused rather than sent unchecked. Thread-safe.
std::optional<std::set<std::string>> cached_allowed_domains();

// Restricted-network mode (policy_restricts_network) for the current environment, from its own
// one-slot cache keyed like cached_allowed_domains. A policy that cannot be loaded counts as
// restricted. Thread-safe.
bool restricted_network_mode();

// Holds a URL (or a "host:port" text) against cached_allowed_domains: nothing when it may go
// out, else the refusal "policy: {} is outside every allowed domain, so this request was not
// sent" with the lower-cased host. When the policy could not be loaded the refusal is the
// loading error's text. Ignores `mode`.
std::optional<std::string> policy_check_url(std::string_view url);

// The two steps the outbound HTTP agent installs when cached_allowed_domains gives a set: the
// first before every request is sent (with its URL), the second for every host name resolved
// to connect (with "host:port"). Each returns the refusal text, which the agent reports as a
// permission-denied I/O error without sending anything or opening a connection.
std::optional<std::string> policy_checked_connect(std::string_view url);
std::optional<std::string> policy_checked_resolve(std::string_view host_port);

// Installs policy_checked_connect and policy_checked_resolve as the outbound HTTP agent's hooks,
// with cached_allowed_domains deciding at each agent's build whether they apply. Agents built
// before the call keep the hooks they had. Idempotent; thread-safe.
void install_policy_http_hooks();
// The hooks install_policy_http_hooks installs; also the HTTP agent's defaults, so that every
// program checks outbound hosts against the workspace policy without having to ask for it.
HttpPolicyHooks workspace_policy_http_hooks();

// Whether the workspace policy lets DuckDB load unsigned extensions (the environment switch is
// checked by the caller). Loads the policy for policy_workspace_from_env() on every call; a
// policy that cannot be loaded forbids them.
bool policy_allows_unsigned_extensions();

}  // namespace sorbel
