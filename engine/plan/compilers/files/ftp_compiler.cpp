/*
 * Turns the FTP nodes into native stages, choosing between an SFTP and an FTP kind by the node's
 * protocol. Each settings function checks the required properties, declares the private key path,
 * then declares the host and port together with the name of the property that supplies the
 * credential, and returns a kind paired with its settings. The stage functions wrap that pair, and
 * the sink first resolves the relation it exports. The key path must be declared before the key
 * file is read, and the small helpers at the top hold the defaulting rules that source and sink
 * share.
 */
#include "engine/plan/compilers/files/ftp_compiler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/doc/select_spellings.h"
#include "engine/readers/host_reach.h"

namespace sorbel {

namespace {

// A private key file is a few kilobytes; this bounds what a wrong path can pull into the plan.
constexpr std::size_t kMaxPrivateKeyFileBytes = 1024 * 1024;

// Only an absent text becomes null; an empty one would pass through as "", so callers filter empty
// values out first.
Json ftp_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// "user" when it is text (even empty), else "username"; empty counts as absent.
std::optional<std::string> ftp_user(const Json& props) {
  // With "user" set to "" and "username" set to "bob", the result is no user: the empty text stops
  // the fallback and is then dropped.
  std::optional<std::string> user = json_get_string(props, "user");
  if (!user) user = json_get_string(props, "username");
  if (user && user->empty()) return std::nullopt;
  return user;
}

// A JSON integer from 1 to 65535, else the protocol's default.
std::uint16_t ftp_port(const Json& props, std::uint16_t fallback) {
  std::optional<std::uint64_t> port = value_as_u64(find_prop(props, "port"));
  // The range is tested before the narrowing cast, which would otherwise wrap: 65558 would turn
  // into port 22 instead of falling back to the default.
  return port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : fallback;
}

// "privateKeyPath" is declared as a read whenever it is given, for FTP too, where it is not
// read: the node names the file, and a run judges what a node names before it reads any.
void declare_private_key_path(const Json& props) {
  if (std::optional<std::string> path = json_get_string(props, "privateKeyPath"); path && !path->empty())
    declare_path(*path, ReachAccess::Read, ReachShape::File, "privateKeyPath");
}

// Reads the key while the plan is being built, so the key's text, not its path, ends up in the
// settings. A file that cannot be read or is empty yields no key rather than an error, and the
// stage is then built with a null key.
std::optional<std::string> private_key_file(const Json& props) {
  std::optional<std::string> path = json_get_string(props, "privateKeyPath");
  if (!path || path->empty()) return std::nullopt;
  auto text = read_utf8_text_file(*path, kMaxPrivateKeyFileBytes);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// "ftps" wins over the "secure" property. For other protocols only a JSON true counts, so the text
// "true" leaves it off.
bool ftp_secure(const Json& props, std::string_view protocol) {
  if (protocol == "ftps") return true;
  const Json* secure = find_prop(props, "secure");
  return secure != nullptr && secure->is_boolean() && secure->get<bool>();
}

// As the field's spelling reads it: lower-cased, not trimmed ("SFTP" is "sftp", " sftp" is not).
std::string ftp_protocol(const Json& props) {
  return spelled_as(select_spelling("src.ftp", "protocol"), json_get_string(props, "protocol").value_or(""));
}

}  // namespace

// Host is checked first, and a user is demanded only on the SFTP branch, since plain FTP can fall
// back to an anonymous login.
Result<FtpStageSettings> ftp_source_settings(std::string_view component_id, std::string_view node_id,
                                             const Json& props) {
  const std::string protocol = ftp_protocol(props);
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return config_error(fmt::format("{}: host required", component_id));
  std::optional<std::string> user = ftp_user(props);
  std::optional<std::string> directory = json_get_string(props, "directory");
  // "remotePath" stands in only when "directory" is not text. An empty "directory" is kept from
  // falling through to it and ends as the branch's default, "." for SFTP or "/" for FTP.
  if (!directory) directory = json_get_string(props, "remotePath");
  if (directory && directory->empty()) directory.reset();
  std::uint64_t max_files = value_as_u64(find_prop(props, "maxFiles")).value_or(0);
  // Absent, unusable and 0 all mean 100 files, so 0 does not lift the limit.
  if (max_files == 0) max_files = 100;
  const Json pattern = ftp_text_or_null(prop_non_empty_text(props, "pattern"));
  declare_private_key_path(props);

  if (protocol == "sftp") {
    if (!user) return config_error(fmt::format("{}: user required for SFTP", component_id));
    // An empty "privateKey" counts as absent here, so the key file is still tried; the sink treats
    // that case differently.
    std::optional<std::string> key = prop_non_empty_text(props, "privateKey");
    // Has to be settled before the file fallback fills in the key, because afterwards a key from
    // the file looks the same as one given inline.
    const std::string_view key_property = key ? "privateKey" : "privateKeyPath";
    if (!key) key = private_key_file(props);
    std::optional<std::string> password = prop_non_empty_text(props, "password");
    declare_host_port(*host, ftp_port(props, 22), "host",
                      credential_names({password ? "password" : "", key ? key_property : ""}));
    return FtpStageSettings{kSftpSourceKind,
                            Json{{"node_id", std::string(node_id)},
                                 {"host", *host},
                                 {"port", ftp_port(props, 22)},
                                 {"user", *user},
                                 {"password", ftp_text_or_null(password)},
                                 {"private_key", ftp_text_or_null(key)},
                                 {"key_passphrase", ftp_text_or_null(prop_non_empty_text(props, "keyPassphrase"))},
                                 {"host_fingerprint", ftp_text_or_null(prop_non_empty_text(props, "hostFingerprint"))},
                                 {"directory", directory.value_or(".")},
                                 {"pattern", pattern},
                                 {"max_files", max_files}}};
  }
  // Plain FTP sends the login in the clear; only a password the node gives is a secret.
  declare_host_port(*host, ftp_port(props, 21), "host", json_get_string(props, "password") ? "password" : "");
  // The defaults for user and password apply separately: a node with user "bob" and no password
  // logs in as "bob" with "anonymous@". An empty password is text, so it is kept as "".
  return FtpStageSettings{kFtpSourceKind,
                          Json{{"node_id", std::string(node_id)},
                               {"host", *host},
                               {"port", ftp_port(props, 21)},
                               {"user", user.value_or("anonymous")},
                               {"password", json_get_string(props, "password").value_or("anonymous@")},
                               {"directory", directory.value_or("/")},
                               {"pattern", pattern},
                               {"max_files", max_files},
                               {"secure", ftp_secure(props, protocol)}}};
}

// Refusals come in the order host, remotePath, then user for SFTP, so a node lacking several of
// them reports the first.
Result<FtpStageSettings> ftp_sink_settings(std::string_view component_id, std::string_view relation,
                                           const Json& props) {
  const std::string protocol = ftp_protocol(props);
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return config_error(fmt::format("{}: host required", component_id));
  std::optional<std::string> user = ftp_user(props);
  std::optional<std::string> remote_path = prop_non_empty_text(props, "remotePath");
  if (!remote_path) return config_error(fmt::format("{}: remotePath required", component_id));
  // An absent or empty format becomes "csv" before the spelling lookup, which uses the component's
  // own "format" field.
  const std::string format =
      spelled_as(select_spelling(component_id, "format"), prop_non_empty_text_or(props, "format", "csv"));
  declare_private_key_path(props);

  if (protocol == "sftp") {
    if (!user) return config_error(fmt::format("{}: user required for SFTP", component_id));
    // A "privateKey" that is present but empty means no key; the path is read only without it.
    std::optional<std::string> key = json_get_string(props, "privateKey");
    const std::string_view key_property = key ? "privateKey" : "privateKeyPath";
    if (!key) key = private_key_file(props);
    // Must follow the file fallback: clearing the empty key any earlier would make the code read
    // the file after all. Once cleared, no key property is named as a credential below.
    if (key && key->empty()) key.reset();
    std::optional<std::string> password = prop_non_empty_text(props, "password");
    declare_host_port(*host, ftp_port(props, 22), "host",
                      credential_names({password ? "password" : "", key ? key_property : ""}));
    return FtpStageSettings{kSftpSinkKind,
                            Json{{"relation", std::string(relation)},
                                 {"host", *host},
                                 {"user", *user},
                                 {"password", ftp_text_or_null(password)},
                                 {"private_key", ftp_text_or_null(key)},
                                 {"key_passphrase", ftp_text_or_null(prop_non_empty_text(props, "keyPassphrase"))},
                                 {"remote_path", *remote_path},
                                 {"format", format},
                                 {"host_fingerprint", ftp_text_or_null(prop_non_empty_text(props, "hostFingerprint"))},
                                 {"port", ftp_port(props, 22)}}};
  }
  // Tests that a password is present, not that it has content, so an empty one is still declared
  // as the credential, matching the value put in the settings.
  declare_host_port(*host, ftp_port(props, 21), "host", json_get_string(props, "password") ? "password" : "");
  return FtpStageSettings{kFtpSinkKind,
                          Json{{"relation", std::string(relation)},
                               {"host", *host},
                               {"user", user.value_or("anonymous")},
                               {"password", json_get_string(props, "password").value_or("anonymous@")},
                               {"remote_path", *remote_path},
                               {"format", format},
                               {"port", ftp_port(props, 21)},
                               {"secure", ftp_secure(props, protocol)}}};
}

// The kind is a view of one of the constant kind texts, so it stays valid after the settings have
// been moved out.
Result<PlanStage> compile_ftp_source_stage(const NodeCompileArgs& args) {
  TRY_ASSIGN(FtpStageSettings settings, ftp_source_settings(args.component_id, args.node.id, args.props));
  return native_stage(args.common, settings.kind, std::move(settings.settings.get()));
}

Result<PlanStage> compile_ftp_sink_stage(const NodeCompileArgs& args) {
  // The file is written from the rows by a writer that keeps their values (every digit, the
  // types the format has), or refuses a column it cannot hold.
  declare_value_guard(ValueGuard::CreatedFromRows);
  // The relation's name goes into the settings, so the input is resolved first; a node lacking
  // both input and host therefore reports the missing input.
  TRY_ASSIGN(const std::string main, required_main_input(args));
  TRY_ASSIGN(FtpStageSettings settings, ftp_sink_settings(args.component_id, main, args.props));
  // The relation is passed again beside the settings so that the stage itself, and not just its
  // executor's settings, is tied to its input.
  return native_sink_stage(args.common, settings.kind, std::move(settings.settings.get()), main);
}

}  // namespace sorbel
