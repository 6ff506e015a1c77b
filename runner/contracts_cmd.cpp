// `contracts check --base <rev> [--workspace DIR] [--format json|junit|sarif] [--strict]`: how
// the declared schemas of the nodes that write catalog assets changed since a revision, and
// whom that can break. Exit 1 on a breaking change (or, with --strict, on any reported one),
// else 0; 2 when the check cannot start.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/governance/contracts_check.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kContractsUsage =
    "usage: sorbel-runner contracts check --base <rev> [--workspace DIR] \\\n"
    "             [--format json|junit|sarif] [--strict]\n";

constexpr std::string_view kContractsCommand = "contracts";

int contracts_refusal(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  return 2;
}

}  // namespace

int run_contracts_command(const Args& args) {
  if (args.size() < 3 || args[2] != "check") {
    std::fputs(kContractsUsage, stderr);
    return 2;
  }
  std::string base;
  std::string workspace = ".";
  std::string format;
  bool strict = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--base") {
      base = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--workspace") {
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "--format") {
      if (i + 1 >= args.size() || !one_of(args[i + 1], {"json", "junit", "sarif"}))
        return contracts_refusal("sorbel-runner contracts: ",
                                 "--format needs json, junit or sarif");
      format = args[++i];
    } else {
      return contracts_refusal("sorbel-runner contracts: ", "unknown argument " + a);
    }
  }
  if (trim_view(base).empty())
    return contracts_refusal("sorbel-runner contracts check: ",
                             "--base <rev> is required (e.g. --base main)");
  auto changes = check_contracts(workspace, base);
  if (!changes)
    return contracts_refusal("sorbel-runner contracts check: ",
                             "cannot read " + base + ": " + changes.error());

  std::string out;
  if (format == "junit")
    out = write_junit_report(kContractsCommand, contract_findings(*changes)) + "\n";
  else if (format == "sarif")
    out = write_sarif_report(kContractsCommand, contract_findings(*changes)) + "\n";
  else if (format == "json")
    out = write_json_report(kContractsCommand, contract_findings(*changes),
                            contracts_report_extra(base, *changes)) +
          "\n";
  else
    out = contracts_text(base, *changes);
  std::fwrite(out.data(), 1, out.size(), stdout);

  bool breaking = false;
  for (const ContractChange& c : *changes)
    breaking = breaking || c.severity == ChangeSeverity::Breaking;
  return breaking || (strict && !changes->empty()) ? 1 : 0;
}

}  // namespace sorbel
