/*
 * Reads policy texts as YAML trees, folds them into one effective policy and answers network and
 * extension questions from it. parse_policy_file picks the known keys out of a tree, merge_policy
 * narrows a Policy that starts at its defaults, and load_policy runs both for the operator's file
 * and then the workspace's. The URL checks and the restricted-network flag keep their last answers
 * in two process-wide slots keyed by the settings, while the unsigned-extension question loads the
 * policy anew. When loading fails, these helpers give the restrictive answer.
 */
#include "engine/context/policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/context/engine_settings.h"
#include "engine/context/http/agent.h"
#include "engine/context/yaml_text.h"
#include "engine/base/files/file_text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

// ---------------------------------------------------------------------------------------------
// YAML values, read with the core schema: a plain scalar is a boolean, null or number when it
// is written as one, and a text otherwise; a quoted scalar is always a text.

enum class ScalarKind { Null, Bool, Number, Text, Other };

bool is_digits(std::string_view s, bool (*digit)(char)) {
  // An empty rest is refused, so a bare "0x" or "0o" stays a text.
  if (s.empty()) return false;
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}

// Judges the spelling only and converts nothing, so size and overflow play no part. "-1.5e3" loses
// its sign, then counts one integer, one fraction and one exponent digit and ends exactly at the
// end of the body.
bool looks_like_number(std::string_view s) {
  auto dec = [](char c) { return c >= '0' && c <= '9'; };
  // Prefixes are tested on the unstripped text, so a signed "+0x1F" is no number: the decimal scan
  // below reads its 0 and stops at the x.
  if (s.starts_with("0x")) {
    return is_digits(s.substr(2), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  if (s.starts_with("0o")) return is_digits(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // [0-9]+ ( "." [0-9]* )? | "." [0-9]+, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && dec(body[i])) ++i, ++frac_digits;
  }
  // One side of the dot may be empty ("5." and ".5" pass), but not both, which rules out "", "+"
  // and ".".
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters make it a text: "1.2.3" stops at the second dot, at position 3 of 5.
  return i == body.size();
}

// An absent result means "not a boolean", which callers must keep apart from false. Spellings such
// as "yes" or "tRUE" are absent.
std::optional<bool> plain_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A node of the policy's tree; nullptr stands for a value that is not there.
using PolicyNode = const YamlNode*;

ScalarKind scalar_kind(PolicyNode node) {
  if (node == nullptr || node->kind == YamlKind::Null) return ScalarKind::Null;
  if (node->kind != YamlKind::Scalar) return ScalarKind::Other;
  const std::string& tag = node->tag;
  const std::string& value = node->text;
  // The tag is settled before the text is looked at, so a value tagged this way stays Text even
  // when it reads true or 12.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::Text;
  // A value tagged as a boolean but not written as one becomes Other, which boolean() then treats
  // as absent.
  if (tag == "tag:yaml.org,2002:bool") return plain_bool(value) ? ScalarKind::Bool : ScalarKind::Other;
  if (tag != "?" && !tag.empty()) return ScalarKind::Other;
  if (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL")
    return ScalarKind::Null;
  if (plain_bool(value)) return ScalarKind::Bool;
  if (looks_like_number(value)) return ScalarKind::Number;
  return ScalarKind::Text;
}

// The value under `key` in a mapping (none when absent or when `map` is not a mapping). YAML
// forbids two equal keys in one mapping, and a policy that says a thing twice has no clear
// meaning, so that is a parse error.
std::expected<PolicyNode, std::string> member(const YamlTree& tree, PolicyNode map, std::string_view key) {
  PolicyNode found = nullptr;
  // Accepting nullptr lets lookups be chained: a key asked of a missing section is simply missing
  // too.
  if (map == nullptr || map->kind != YamlKind::Map) return found;
  bool seen = false;
  // Children alternate key, value, key, value as indexes into tree.nodes.
  for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
    const YamlNode& k = tree.nodes.at(map->children[i]);
    if (k.kind != YamlKind::Scalar || k.text != key) continue;
    // The scan goes on after the first match just to reach this case. Only keys that are asked for
    // are checked, so a repeated unknown key passes unnoticed.
    if (seen) return std::unexpected(fmt::format("duplicate key `{}`", key));
    seen = true;
    // The result points into the tree, so it must not outlive it.
    found = &tree.nodes.at(map->children[i + 1]);
  }
  return found;
}

// A list of texts: every text item trimmed, empty ones and non-texts dropped. Anything but a
// sequence is absent.
std::optional<std::set<std::string>> text_list(const YamlTree& tree, PolicyNode node) {
  if (node == nullptr || node->kind != YamlKind::Sequence) return std::nullopt;
  std::set<std::string> out;
  for (std::size_t index : node->children) {
    const YamlNode& item = tree.nodes.at(index);
    // An unquoted 123 or true is not Text and is dropped. If nothing survives, the set is present
    // but empty, which as an allow-list allows nothing.
    if (scalar_kind(&item) != ScalarKind::Text) continue;
    std::string_view t = trim_view(item.text);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

// Only real booleans count. A quoted "true" or a 1 gives an absent value, so the setting keeps
// what it had.
std::optional<bool> boolean(PolicyNode node) {
  if (scalar_kind(node) != ScalarKind::Bool) return std::nullopt;
  return plain_bool(node->text);
}

std::expected<void, std::string> read_policy_document(const YamlTree& tree, PolicyNode root, PolicyFile& file) {
  // An empty, scalar or list document says nothing and is not an error.
  if (root->kind != YamlKind::Map) return {};
  auto mode = member(tree, root, "mode");
  if (!mode) return std::unexpected(mode.error());
  // The text is stored as written, neither trimmed nor checked. A non-text such as `mode: true`
  // leaves it absent, so the default stays.
  if (scalar_kind(*mode) == ScalarKind::Text) file.mode = (*mode)->text;

  // Two outcomes must stay apart: an error for a duplicated section, and nullptr for one that is
  // absent or not a mapping.
  auto section = [&](const char* name) -> std::expected<PolicyNode, std::string> {
    auto s = member(tree, root, name);
    if (!s) return s;
    // A section of another shape counts as absent.
    if (*s == nullptr || (*s)->kind != YamlKind::Map) return nullptr;
    return s;
  };
  auto key = [&](PolicyNode sec, const char* name) { return member(tree, sec, name); };

// Declares `var` in the enclosing function and returns from that function on a lookup error, so it
// cannot be wrapped in a do-while block.
#define POLICY_TRY_NODE(var, expr)                        \
  auto var##_r = (expr);                                  \
  if (!var##_r) return std::unexpected(var##_r.error());  \
  PolicyNode var = *var##_r

  POLICY_TRY_NODE(components, section("components"));
  POLICY_TRY_NODE(sinks, section("sinks"));
  POLICY_TRY_NODE(network, section("network"));
  POLICY_TRY_NODE(filesystem, section("filesystem"));
  POLICY_TRY_NODE(state, section("state"));
  POLICY_TRY_NODE(extensions, section("extensions"));

  POLICY_TRY_NODE(deny, key(components, "deny"));
  POLICY_TRY_NODE(denied_schemas, key(sinks, "deniedSchemas"));
  POLICY_TRY_NODE(allowed_domains, key(network, "allowedDomains"));
  POLICY_TRY_NODE(allowed_connections, key(sinks, "allowedConnections"));
  POLICY_TRY_NODE(allowed_s3, key(sinks, "allowedS3Prefixes"));
  POLICY_TRY_NODE(allowed_paths, key(filesystem, "allowedPaths"));
  POLICY_TRY_NODE(allow_mutation, key(state, "allowMutation"));
  POLICY_TRY_NODE(allow_unsigned, key(extensions, "allowUnsigned"));
  POLICY_TRY_NODE(allow_io, key(network, "allowDuckdbExternalIo"));
  POLICY_TRY_NODE(allow_lineage, key(network, "allowLineageExport"));
#undef POLICY_TRY_NODE

  // The deny sets are not optional: a missing list leaves them empty. The allow-lists below keep
  // absent apart from empty, because the first means no restriction and the second allows nothing.
  if (auto l = text_list(tree, deny)) file.componentsDeny = std::move(*l);
  if (auto l = text_list(tree, denied_schemas)) file.deniedSchemas = std::move(*l);
  file.allowedDomains = text_list(tree, allowed_domains);
  file.allowedConnections = text_list(tree, allowed_connections);
  file.allowedS3Prefixes = text_list(tree, allowed_s3);
  file.allowedPaths = text_list(tree, allowed_paths);
  file.allowMutation = boolean(allow_mutation);
  file.allowUnsigned = boolean(allow_unsigned);
  file.allowDuckdbExternalIo = boolean(allow_io);
  file.allowLineageExport = boolean(allow_lineage);
  return {};
}

// An absent list restricts nothing, so the first list present is taken whole: absent, then {a, b},
// then {b, c} gives {b}. Lists with nothing in common leave a present empty set. Entries are
// compared as exact texts, without the sub-domain rule of domain_allowed.
void intersect(std::optional<std::set<std::string>>& have, const std::optional<std::set<std::string>>& file) {
  if (!file) return;
  if (!have) {
    have = *file;
    return;
  }
  std::set<std::string> kept;
  for (const auto& e : *have)
    if (file->contains(e)) kept.insert(e);
  have = std::move(kept);
}

void narrow(bool& have, const std::optional<bool>& file) {
  // Holds only for a stated false. Both true and absent leave the permission alone, so no file can
  // widen it here.
  if (file == false) have = false;
}

// The host a URL or "host:port" text is judged by.
std::string url_host(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  // The path and query must go before the search for "@", or an "@" inside them would be taken for
  // the end of the user part.
  if (auto p = rest.find_first_of("/?#"); p != std::string_view::npos) rest = rest.substr(0, p);
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest = rest.substr(p + 1);
  std::string_view host;
  // A bracketed IPv6 address holds colons itself, so it is read up to the closing bracket:
  // "[::1]:443" gives "::1".
  if (rest.starts_with('[')) {
    host = rest.substr(1);
    if (auto p = host.find(']'); p != std::string_view::npos) host = host.substr(0, p);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return ascii_lower(host);
}

// ---------------------------------------------------------------------------------------------
// The process-wide caches

std::string cache_key() {
  // An unset setting and an empty one give the same key.
  EngineSettings settings = current_engine_settings();
  return settings.policy_file.value_or("") + "|" + settings.workspace.value_or("");
}

// One key and one value; the lock is held while the value is computed on a miss, so that
// concurrent first uses load the policy once.
template <class T>
class OneSlotCache {
 public:
  template <class Compute>
  T get(Compute compute) {
    std::string key = cache_key();
    // The mutex is not recursive, so `compute` must not call get on the same cache.
    std::lock_guard lock(mu_);
    if (key_ && *key_ == key) return value_;
    // The key is stored after the value, so if `compute` throws, the old pair stays whole and the
    // next call tries again.
    value_ = compute();
    key_ = std::move(key);
    return value_;
  }

 private:
  std::mutex mu_;
  // Absent until the first fill, so the first call computes even when both settings are empty and
  // the key is just "|".
  std::optional<std::string> key_;
  T value_{};
};

// An absent `domains` means unrestricted, a set is the allow-list, and an empty set with
// `load_error` refuses everything and says why.
struct DomainsEntry {
  std::optional<std::set<std::string>> domains;
  // Set when the policy could not be loaded: every request is then refused with this text.
  std::optional<std::string> load_error;
};

OneSlotCache<DomainsEntry>& domains_cache() {
  static OneSlotCache<DomainsEntry> cache;
  return cache;
}

OneSlotCache<bool>& restricted_cache() {
  static OneSlotCache<bool> cache;
  return cache;
}

DomainsEntry cached_domains_entry() {
  return domains_cache().get([] {
    auto policy = load_policy(policy_workspace_from_env());
    // The set must be present though empty: an absent one would switch the checks off. A failure
    // is cached like a success and stays until the key changes.
    if (!policy) return DomainsEntry{std::set<std::string>{}, policy.error().message()};
    return DomainsEntry{policy->allowedDomains, std::nullopt};
  });
}

}  // namespace

Result<PolicyFile> parse_policy_file(std::string_view text, std::string_view display_path) {
  auto fail = [&](std::string_view why) {
    return config_error(fmt::format("policy: {} is not valid YAML or JSON: {}", display_path, why));
  };
  // A JSON policy is a YAML text too: one reader decides every form.
  auto yaml = yaml_bridge();
  // The reader itself is unavailable here, so the message does not blame the file's text.
  if (!yaml) return config_error(fmt::format("policy: {}: {}", display_path, yaml.error().message()));
  YamlTree tree;
  YamlReadError error;
  bool read = false;
  try {
    read = (*yaml)->read(std::string(text), false, tree, error);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!read) {
    if (!error.has_mark) return fail(error.message);
    return fail(fmt::format("{} at line {} column {}", error.message, error.line + 1, error.column + 1));
  }
  if (tree.documents.size() > 1)
    return fail(fmt::format("the file holds {} YAML documents, and a policy must be exactly one",
                            tree.documents.size()));
  PolicyFile file;
  // A text without any document gives a policy file that says nothing.
  if (tree.documents.empty()) return file;
  if (auto r = read_policy_document(tree, &tree.nodes.at(tree.documents.front()), file); !r) return fail(r.error());
  return file;
}

void merge_policy(Policy& policy, const PolicyFile& file, std::string_view display_path) {
  policy.sources.emplace_back(display_path);
  policy.componentsDeny.insert(file.componentsDeny.begin(), file.componentsDeny.end());
  policy.deniedSchemas.insert(file.deniedSchemas.begin(), file.deniedSchemas.end());
  intersect(policy.allowedDomains, file.allowedDomains);
  intersect(policy.allowedConnections, file.allowedConnections);
  intersect(policy.allowedS3Prefixes, file.allowedS3Prefixes);
  intersect(policy.allowedPaths, file.allowedPaths);
  narrow(policy.allowMutation, file.allowMutation);
  narrow(policy.allowUnsigned, file.allowUnsigned);
  narrow(policy.allowDuckdbExternalIo, file.allowDuckdbExternalIo);
  narrow(policy.allowLineageExport, file.allowLineageExport);
}

Result<Policy> load_policy(const std::optional<std::filesystem::path>& workspace) {
  Policy policy;

  // A path with bytes that are not UTF-8 is still a path here, so it is read rather than
  // ignored: ignoring it would run without the policy the operator pointed at.
  if (auto raw = current_engine_settings().policy_file) {
    // A value of blanks only counts as not set.
    std::string_view named = trim_view(*raw);
    if (!named.empty()) {
      std::string display(named);
      auto text = read_utf8_text_file(std::filesystem::path(display));
      if (!text)
        return config_error(fmt::format(
            "policy: SORBEL_POLICY_FILE names {} and it could not be read ({}). Refusing to run "
            "without the policy it points at.",
            display, text.error().reason));
      TRY_ASSIGN(PolicyFile file, parse_policy_file(*text, display));
      // Only the operator's file reaches these two lines. A workspace file's `mode` is ignored,
      // and its allowDuckdbExternalIo can turn the permission off but not on, since merging only
      // narrows and the default is false.
      if (file.mode) policy.mode = *file.mode;
      if (file.allowDuckdbExternalIo) policy.allowDuckdbExternalIo = *file.allowDuckdbExternalIo;
      merge_policy(policy, file, display);
    }
  }

  if (workspace) {
    std::filesystem::path path = *workspace / ".sorbel" / "policy.yaml";
    std::string display = path.string();
    // Only a path that is certainly not there is skipped. A folder that cannot be searched, or
    // a link that leads nowhere, is an error: skipping it would drop the workspace's limits.
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and then
    // fails in the read below.
    auto st = std::filesystem::symlink_status(path, ec);
    bool absent = st.type() == std::filesystem::file_type::not_found;
    // A missing file may set `ec` as well, so the error code alone does not decide.
    if (ec && !absent) return config_error(fmt::format("policy: {}: {}", display, ec.message()));
    if (!absent) {
      auto text = read_utf8_text_file(path);
      if (!text) return config_error(fmt::format("policy: {}: {}", display, text.error().reason));
      TRY_ASSIGN(PolicyFile file, parse_policy_file(*text, display));
      merge_policy(policy, file, display);
    }
  }
  return policy;
}

bool domain_allowed(const std::set<std::string>& allowed, std::string_view host) {
  std::string h = ascii_lower(host);
  for (const auto& raw : allowed) {
    std::string_view entry = raw;
    while (entry.starts_with("*.")) entry.remove_prefix(2);
    if (entry.empty()) continue;
    std::string e = ascii_lower(entry);
    if (h == e) return true;
    // The dot check keeps matches on label borders. For the entry "example.com" (11 characters),
    // "api.example.com" has a dot at 15 - 11 - 1 = 3 and passes, while "badexample.com" has a "d"
    // at 14 - 11 - 1 = 2 and does not.
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

bool policy_reports_only(const Policy& policy) { return policy.mode == "report"; }

bool policy_restricts_network(const Policy& policy) {
  return !policy_reports_only(policy) && policy.allowedDomains.has_value() && !policy.allowDuckdbExternalIo;
}

std::optional<std::filesystem::path> policy_workspace_from_env() {
  return current_engine_settings().workspace_path();
}

std::optional<std::set<std::string>> cached_allowed_domains() { return cached_domains_entry().domains; }

bool restricted_network_mode() {
  return restricted_cache().get([] {
    auto policy = load_policy(policy_workspace_from_env());
    // A failed load answers true, the restrictive side.
    return policy ? policy_restricts_network(*policy) : true;
  });
}

std::optional<std::string> policy_check_url(std::string_view url) {
  DomainsEntry entry = cached_domains_entry();
  if (!entry.domains) return std::nullopt;
  // Comes before the host test, so the caller sees the real cause and not a complaint about its
  // host.
  if (entry.load_error) return entry.load_error;
  std::string host = url_host(url);
  if (domain_allowed(*entry.domains, host)) return std::nullopt;
  return fmt::format("policy: {} is outside every allowed domain, so this request was not sent", host);
}

std::optional<std::string> policy_checked_connect(std::string_view url) { return policy_check_url(url); }

// The text has no scheme, and url_host copes with that: "api.example.com:443" is cut at the colon.
std::optional<std::string> policy_checked_resolve(std::string_view host_port) {
  return policy_check_url(host_port);
}

HttpPolicyHooks workspace_policy_http_hooks() {
  // The first hook says whether the other two apply. It is true for an empty set too, so a policy
  // that failed to load still refuses requests.
  return HttpPolicyHooks{
      [] { return cached_allowed_domains().has_value(); },
      [](std::string_view url) { return policy_checked_connect(url); },
      [](std::string_view host_port) { return policy_checked_resolve(host_port); },
  };
}

void install_policy_http_hooks() { set_http_policy_hooks(workspace_policy_http_hooks()); }

bool policy_allows_unsigned_extensions() {
  auto policy = load_policy(policy_workspace_from_env());
  // With no policy file at all the default applies and the answer is true.
  return policy && policy->allowUnsigned;
}

std::vector<std::string_view> policy_file_keys() {
  // Written by hand, so a key added to or renamed in read_policy_document must be changed here
  // too. The views point at string literals and stay valid.
  return {"mode",
          "components.deny",
          "sinks.deniedSchemas",
          "sinks.allowedConnections",
          "sinks.allowedS3Prefixes",
          "network.allowedDomains",
          "network.allowDuckdbExternalIo",
          "network.allowLineageExport",
          "filesystem.allowedPaths",
          "state.allowMutation",
          "extensions.allowUnsigned"};
}

}  // namespace sorbel
