// `capabilities`: what each component can do, as a table, JSON or the committed Markdown matrix.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/sqltools/capability_matrix.h"
#include "runner/commands.h"

namespace sorbel {

// Returns 2 for an unknown argument, or when the table or JSON would have no entries. Parsing
// starts at index 2, after the program and the command name.
int run_capabilities_command(const Args& args) {
  bool json = false, markdown = false;
  std::optional<std::string> workspace, kind;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value it returns, so the loop does not read that value again as a flag.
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
                   "--workspace DIR, or                      "
                   "--kind source|sink|transform|quality|control|custom.\n",
                   a.c_str());
      return 2;
    }
  }
  std::optional<std::filesystem::path> folder;
  if (workspace) folder = *workspace;
  std::vector<CatalogEntry> entries = capability_entries(folder);
  // Markdown is handled before the kind filter and the empty check, so the matrix holds every
  // entry from capability_entries: --kind does not narrow it, and --json beside it has no effect.
  if (markdown) {
    std::fputs(capability_markdown(entries).c_str(), stdout);
    return 0;
  }
  if (kind) entries = entries_of_kind(entries, *kind);
  if (entries.empty()) {
    std::fputs("sorbel-runner capabilities: no components matched\n", stderr);
    return 2;
  }
  std::fputs((json ? capability_json(entries) : capability_text_table(entries)).c_str(), stdout);
  return 0;
}

}  // namespace sorbel
