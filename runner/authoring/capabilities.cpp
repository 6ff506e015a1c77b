// `capabilities`: what each component can do, as a table, JSON or the committed Markdown matrix.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/sqltools/capability_matrix.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr std::string_view kCapabilitiesUsage =
    "usage: sorbel-runner capabilities [--json] [--markdown] [--workspace DIR]\n"
    "                                  [--kind source|sink|transform|quality|control|custom]\n"
    "\n"
    "What each component can do: a text table, a JSON document (--json) or the\n"
    "Markdown matrix (--markdown). --workspace adds the external components\n"
    "installed there; --kind keeps one kind.\n";

}  // namespace

// Returns 0 when the report or the help is printed, and 2 for an unknown argument or a report that
// could not be made. The report is built in full before output starts, so a failure prints nothing
// to stdout.
int run_capabilities_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kCapabilitiesUsage);
  bool json = false, markdown = false;
  std::optional<std::string> workspace, kind;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` onto the value it returns, so the loop's own step then passes over it; otherwise
    // the folder after --workspace would be read as an unknown argument.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--json") {
      json = true;
    } else if (a == "--markdown") {
      markdown = true;
    } else if (a == "--workspace") {
      workspace = next();
    } else if (a == "--kind") {
      kind = next();
    } else {
      std::fprintf(stderr,
                   "sorbel-runner capabilities: unknown argument %s. Use --json, --markdown, "
                   "--workspace DIR, or --kind source|sink|transform|quality|control|custom.\n",
                   a.c_str());
      return 2;
    }
  }
  std::optional<std::filesystem::path> folder;
  if (workspace) folder = *workspace;
  // Markdown wins when both format flags are given, whatever their order; with neither, the text
  // table is used.
  const CapabilityFormat format = markdown ? CapabilityFormat::Markdown
                                  : json   ? CapabilityFormat::Json
                                           : CapabilityFormat::Text;
  // `kind` is passed on as typed: this command does not compare it with the kinds listed in the
  // usage text.
  auto report = capability_report(folder, kind, format);
  if (!report) {
    std::fprintf(stderr, "sorbel-runner capabilities: %s\n", report.error().c_str());
    return 2;
  }
  std::fputs(report->c_str(), stdout);
  return 0;
}

}  // namespace sorbel
