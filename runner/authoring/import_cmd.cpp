// `import <dir> [--out <dir>] [--json] [--strict]`: converts a folder of legacy job files into
// pipeline documents and reports per job what did not carry over.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/import/command.h"
#include "engine/import/output/report.h"
#include "runner/commands.h"

namespace sorbel {
namespace {

// Reads the arguments after `import`, checks that the source is a folder, hands the work to
// run_import_command and prints the result as text or JSON. Parsing passes its error back as text,
// and import_failure turns such a text into one line on standard error and exit code 2. Standard
// output carries just the help or the report, so a script can read the JSON straight from it.
constexpr std::string_view kImportUsage =
    "sorbel-runner import - convert a folder of legacy job files\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner import <dir> [--out <dir>] [--json] [--strict]\n"
    "\n"
    "Walks <dir> for job files, converts each one, and mirrors the folder\n"
    "layout under --out (default ./imported). The layout is kept rather than\n"
    "flattened so two jobs that share a name cannot overwrite each other.\n"
    "\n"
    "Nothing is ever dropped in silence. A component with no equivalent is\n"
    "imported as a placeholder and reported, an encrypted password becomes an\n"
    "${ENV:...} placeholder, and a file that will not parse is listed rather\n"
    "than ending the run.\n"
    "\n"
    "The tally at the end is the number to decide on: it says how many jobs\n"
    "came across clean and which components account for everything that did\n"
    "not. Sorted by count, that list is also the shortest path to a complete\n"
    "migration.\n"
    "\n"
    "--strict exits 1 when any job needs attention, for a CI gate.\n"
    "\n";

struct ImportArgs {
  std::string dir;
  std::string out = "imported";
  bool json = false;
  bool strict = false;
};

// The caller must pass at least one argument, because front() on an empty span is undefined. The
// folder has to come first: with `--json jobs`, "--json" is taken as the folder and "jobs" is then
// refused as an unknown option.
std::expected<ImportArgs, std::string> parse_import_args(std::span<const std::string> args) {
  ImportArgs parsed;
  parsed.dir = args.front();
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--out") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--out needs a directory"));
      parsed.out = args[++i];
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "--strict") {
      parsed.strict = true;
    } else {
      return std::unexpected(fmt::format("unknown option {}", arg));
    }
  }
  return parsed;
}

void import_print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

int import_failure(const std::string& text) {
  import_print(stderr, fmt::format("sorbel-runner: {}\n", text));
  return 2;
}

}  // namespace

int run_import_subcommand(const Args& args) {
  std::span<const std::string> rest(args);
  // A subspan that starts beyond the end is undefined, so the offset is held to the size. With a
  // single argument the offset becomes 1 and the rest is empty, which leads to the help text
  // below.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  if (rest.empty() || rest[0].empty() || rest[0] == "-h" || rest[0] == "--help") {
    import_print(stdout, kImportUsage);
    return 0;
  }
  auto parsed = parse_import_args(rest);
  if (!parsed) return import_failure(parsed.error());
  std::error_code ec;
  // The error_code form does not throw: a path that is missing or cannot be examined gives false
  // and ends in the same refusal as a plain file.
  if (!std::filesystem::is_directory(parsed->dir, ec)) return import_failure(fmt::format("{} is not a directory", parsed->dir));
  auto run = run_import_command(parsed->dir, parsed->out);
  if (!run) return import_failure(run.error().display());
  import_print(stdout, parsed->json ? import_report_json(*run) : import_report_text(*run, parsed->out));
  return import_exit_code(run->reports, parsed->strict);
}

}  // namespace sorbel
