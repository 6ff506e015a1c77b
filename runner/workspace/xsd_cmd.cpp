// `xsd list|accept`: the workspace's accepted XSD parser contracts, and the one explicit way to
// accept a new fingerprint for a schema URI (recorded in the audit log).

#include <algorithm>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/connectors/documents/xml/xsd_contract_forms.h"
#include "engine/governance/xsd_acceptance.h"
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

int xsd_list(const XsdArgs& args) {
  auto contracts = read_xsd_contracts(args.workspace);
  if (!contracts)
    return xsd_fail(fmt::format("sorbel-runner xsd list: {}\n", contracts.error().display()));
  xsd_print(stdout, args.json ? xsd_contracts_json(*contracts) : xsd_contracts_text(args.workspace, *contracts));
  return 0;
}

int xsd_accept(const XsdArgs& args) {
  auto accepted = accept_xsd_contract({args.workspace, args.uri, args.fingerprint, args.reason});
  if (!accepted) return xsd_fail(fmt::format("sorbel-runner xsd accept: {}\n", accepted.error()));
  if (args.json) {
    xsd_print(stdout, xsd_acceptance_json(*accepted));
    return 0;
  }
  xsd_print(stdout, xsd_acceptance_text(*accepted));
  if (auto warning = xsd_acceptance_warning(*accepted)) xsd_print(stderr, *warning);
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
  if (auto refusal = xsd_workspace_refusal(parsed->workspace))
    return xsd_fail(fmt::format("sorbel-runner xsd: {}\n", *refusal));
  if (parsed->verb == "list") return xsd_list(*parsed);
  if (parsed->verb == "accept") return xsd_accept(*parsed);
  return xsd_fail(fmt::format("{}\n", kXsdUsage));
}

}  // namespace sorbel
