// `xsd list|accept`: the workspace's accepted XSD parser contracts, and the one explicit way to
// accept a new fingerprint for a schema URI (recorded in the audit log).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/connectors/documents/xsd_store.h"
#include "engine/records/audit_log.h"
#include "runner/commands.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

constexpr std::string_view kXsdUsage =
    "sorbel-runner xsd <list|accept> [flags]\n\nInspect or explicitly accept resolved XSD parser "
    "contracts.\n\n  list                         show accepted contracts\n  accept --uri URI "
    "--fingerprint SHA256\n                               accept exactly this observed "
    "contract\n\n  --workspace DIR              workspace (default: .)\n  --reason TEXT        "
    "        why the contract was accepted\n  --json                       machine-readable "
    "output\n\n`accept` records the actor, time, old and new fingerprints, and reason in the\n"
    "workspace audit log. The fingerprint must be the exact SHA-256 reported by the\nfailed run; "
    "acceptance never happens implicitly during execution.\n";

struct XsdArgs {
  std::string verb;
  std::string workspace = ".";
  std::optional<std::string> uri;
  std::optional<std::string> fingerprint;
  std::optional<std::string> reason;
  bool json = false;
  bool help = false;
};

void xsd_print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

int xsd_fail(std::string_view line) {
  xsd_print(stderr, line);
  return 2;
}

std::expected<XsdArgs, std::string> parse_xsd_args(std::span<const std::string> args) {
  XsdArgs parsed;
  bool have_verb = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--workspace" || arg == "--uri" || arg == "--fingerprint" || arg == "--reason") {
      auto value = next_flag_value(args, i);
      if (!value) return std::unexpected(value.error());
      if (arg == "--workspace") parsed.workspace = *value;
      else if (arg == "--uri") parsed.uri = *value;
      else if (arg == "--fingerprint") parsed.fingerprint = *value;
      else parsed.reason = *value;
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    } else if (arg.starts_with("-")) {
      return std::unexpected(fmt::format("unknown flag {}", arg));
    } else if (have_verb) {
      return std::unexpected(fmt::format("unexpected argument {}", arg));
    } else {
      parsed.verb = arg;
      have_verb = true;
    }
  }
  return parsed;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The store holds one "uri fingerprint" line per contract and splits it at the first white
// space, so a URI holding white space, a line break or another control character would be
// stored as something else (or as two lines), and one starting with "#" as a comment; text
// that is not UTF-8 would make the whole store unreadable.
std::optional<std::string> uri_refusal(std::string_view uri) {
  if (!is_valid_utf8(uri)) return std::string("--uri must be UTF-8 text");
  for (std::size_t i = 0; i < uri.size();) {
    const Utf8Char ch = utf8_decode_strict(uri, i);
    const char32_t cp = ch.cp;
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || is_unicode_space(cp))
      return std::string("--uri may not contain white space or control characters");
    i += ch.len;
  }
  if (uri.starts_with('#'))
    return std::string("--uri may not begin with \"#\": the store would read it as a comment");
  return std::nullopt;
}

int xsd_list(const XsdArgs& args) {
  auto contracts = read_xsd_contracts(args.workspace);
  if (!contracts)
    return xsd_fail(fmt::format("sorbel-runner xsd list: {}\n", contracts.error().display()));
  if (args.json) {
    Json list = Json::array();
    for (const auto& [uri, fingerprint] : *contracts)
      list.push_back(Json{{"uri", uri}, {"fingerprint", fingerprint}});
    xsd_print(stdout, json_to_pretty(list) + "\n");
    return 0;
  }
  if (contracts->empty()) {
    const std::filesystem::path store =
        std::filesystem::path(args.workspace) / ".sorbel" / "xsd_contracts";
    xsd_print(stdout, fmt::format("no accepted XSD contracts under {}\n", store.string()));
    return 0;
  }
  std::string out;
  for (const auto& [uri, fingerprint] : *contracts) out += fmt::format("{} {}\n", uri, fingerprint);
  xsd_print(stdout, out);
  return 0;
}

int xsd_accept(const XsdArgs& args) {
  if (!args.uri || args.uri->empty())
    return xsd_fail("sorbel-runner xsd accept: --uri is required\n");
  if (auto refusal = uri_refusal(*args.uri))
    return xsd_fail(fmt::format("sorbel-runner xsd accept: {}\n", *refusal));
  if (!args.fingerprint || !is_sha256_hex(*args.fingerprint))
    return xsd_fail(
        "sorbel-runner xsd accept: --fingerprint must be a 64-character SHA-256 hex digest\n");
  const std::string reason = args.reason.value_or("no reason supplied");
  if (reason.find_first_of("\r\n") != std::string::npos)
    return xsd_fail("sorbel-runner xsd accept: --reason may not contain newlines\n");

  auto previous = update_xsd_contract(args.workspace, *args.uri, *args.fingerprint);
  if (!previous)
    return xsd_fail(fmt::format("sorbel-runner xsd accept: {}\n", previous.error().display()));
  const bool recorded = record_audit_entry(
      args.workspace, "xsd.contract.accept", *args.uri,
      fmt::format("{} -> {}; reason: {}", previous->value_or("none"), *args.fingerprint, reason));

  if (args.json) {
    Json doc = Json::object();
    doc["uri"] = *args.uri;
    doc["previous"] = *previous ? Json(**previous) : Json(nullptr);
    doc["accepted"] = *args.fingerprint;
    doc["reason"] = reason;
    xsd_print(stdout, json_to_pretty(doc) + "\n");
    return 0;
  }
  xsd_print(stdout, fmt::format("{}: accepted {}\n", *args.uri, *args.fingerprint));
  // Only this entry's own write proves it is in the trail: an older log file existing says
  // nothing about it.
  const std::filesystem::path log = audit_log_path(args.workspace);
  if (recorded)
    xsd_print(stdout, fmt::format("Recorded the acceptance in {}\n", log.string()));
  else
    xsd_print(stderr, fmt::format("warning: the contract was accepted, but nothing could be "
                                  "written to the audit log at {}. The change is in the store "
                                  "and is NOT in the audit trail.\n",
                                  log.string()));
  return 0;
}

}  // namespace

int run_xsd_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  auto parsed = parse_xsd_args(rest);
  if (!parsed) return xsd_fail(fmt::format("sorbel-runner xsd: {}\n\n{}\n", parsed.error(), kXsdUsage));
  if (parsed->help) {
    xsd_print(stdout, fmt::format("{}\n", kXsdUsage));
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(parsed->workspace, ec))
    return xsd_fail(fmt::format(
        "sorbel-runner xsd: {} is not a directory. Name the workspace with --workspace.\n",
        parsed->workspace));
  if (parsed->verb == "list") return xsd_list(*parsed);
  if (parsed->verb == "accept") return xsd_accept(*parsed);
  return xsd_fail(fmt::format("{}\n", kXsdUsage));
}

}  // namespace sorbel
