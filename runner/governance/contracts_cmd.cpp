// `contracts check --base <rev> [--workspace DIR] [--format json|junit|sarif] [--strict]`: how
// the declared schemas of the nodes that write catalog assets changed since a revision, and
// whom that can break. Exit 1 on a breaking change (or, with --strict, on any reported one),
// else 0; 2 when the check cannot start.

#include <cstdio>
#include <string>

#include "engine/base/text.h"
#include "engine/governance/contracts_check.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kContractsUsage =
    "usage: sorbel-runner contracts check --base <rev> [--workspace DIR] \\\n"
    "             [--format json|junit|sarif] [--strict]\n";

int contracts_refusal(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  return 2;
}

}  // namespace

int run_contracts_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kContractsUsage);
  if (args.size() < 3 || args[2] != "check") {
    std::fputs(kContractsUsage, stderr);
    return 2;
  }
  std::string base;
  std::string workspace = ".";
  CheckReportFormat format = CheckReportFormat::Text;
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
      auto named = i + 1 < args.size() ? check_report_format_named(args[i + 1]) : std::nullopt;
      if (!named)
        return contracts_refusal("sorbel-runner contracts: ",
                                 "--format needs json, junit or sarif");
      format = *named;
      ++i;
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

  const std::string out = contracts_output(format, base, *changes);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return contracts_check_fails(*changes, strict) ? 1 : 0;
}

}  // namespace sorbel
