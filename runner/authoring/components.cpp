// `components schema|external|conform`: the catalog's property schema (text, or JSON with --json) and the external
// components of a workspace.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "engine/sqltools/component_listing.h"
#include "engine/sqltools/component_reference.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kComponentsUsage =
    "usage: sorbel-runner components schema [<component-id>] [--json]\n"
    "       sorbel-runner components external [--workspace DIR] [--json]\n"
    "       sorbel-runner components conform <component-id> [--workspace DIR] [--json]\n";

// The argument after the first "--workspace" anywhere on the command line, else ".".
std::string find_workspace_arg(const Args& args) {
  auto flag = std::find(args.begin(), args.end(), "--workspace");
  if (flag == args.end() || std::next(flag) == args.end()) return ".";
  return *std::next(flag);
}

}  // namespace

// Picks the operation from the third argument. Without one, `op` is empty, matches no operation
// and ends in the usage text on stderr with code 2.
int run_components_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kComponentsUsage);
  const std::string op = args.size() > 2 ? args[2] : std::string();
  // Hands over the whole command line, so conform reads its own arguments.
  if (op == "conform") return run_conform_command(args);
  if (op == "external") {
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    const ExternalComponentListing listing =
        list_external_components(find_workspace_arg(args), json);
    std::fputs(listing.out.c_str(), stdout);
    // Flushed first because stdout may be buffered while stderr is not; on a shared terminal the
    // problems would otherwise appear above the listing.
    std::fflush(stdout);
    std::fputs(listing.err.c_str(), stderr);
    // Exit code 1 means the listing was made but has problems, apart from the 2 used for wrong
    // usage.
    return listing.problems ? 1 : 0;
  }
  if (op != "schema") {
    std::fputs(kComponentsUsage, stderr);
    return 2;
  }
  bool json = false;
  std::optional<std::string> component;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--json") {
      // At most one component id is taken: in `components schema a b`, "a" is kept and "b" is
      // reported as unknown.
      json = true;
    } else if (args[i].starts_with("-") || component) {
      std::fprintf(stderr, "sorbel-runner components: unknown argument: %s\n%s", args[i].c_str(), kComponentsUsage);
      return 2;
    } else {
      component = args[i];
    }
  }
  // Without an id `component` is still empty here, which the usage text allows.
  auto schema = component_schema(component, json);
  if (!schema) {
    std::fprintf(stderr, "sorbel-runner components: %s\n", schema.error().message().c_str());
    return 2;
  }
  std::fputs(schema->c_str(), stdout);
  return 0;
}

}  // namespace sorbel
