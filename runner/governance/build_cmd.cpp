// `build`: packs one workspace pipeline into a single-file artifact.

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

#include "engine/packaging/artifact_build.h"
#include "runner/commands.h"
#include "secrets/sealed_value.h"

namespace sorbel {

namespace {

// Parses the build options, prepares a description of the host and asks the engine to write the
// artifact. The host starts from the environment and gets its test for sealed values here, before
// build_artifact receives it. Once the help check is passed, what this code prints itself goes to
// standard error: refusals, progress lines and the closing message.
constexpr const char* kBuildUsage =
    "usage: sorbel-runner build --workspace DIR --pipeline-id ID --out FILE\n"
    "                           [--context NAME] [--secrets env|passphrase] [--stub FILE]\n"
    "                           [--duckdb PATH] [--target-os linux|windows|macos]\n"
    "                           [--target-arch ARCH]\n"
    "\n"
    "Packs the pipeline pipelines/ID.json of the workspace, its contexts, a DuckDB program with\n"
    "the extensions the pipeline needs (when this machine has them), the runner's helper modules\n"
    "and a manifest into one executable file: a copy of this runner (or --stub) with the payload\n"
    "appended. Secret values never travel in clear: each becomes a ${ENV:NAME} placeholder, and\n"
    "the payload lists the names to set (--secrets env, the default) or holds the values\n"
    "encrypted under the passphrase in SORBEL_BUNDLE_PASSPHRASE (--secrets passphrase; give the\n"
    "same variable where the artifact runs).\n"
    "\n"
    "The built program runs its pipeline in the folder it is started in, or in --workspace DIR:\n"
    "state, run records, logs, connection files and ${workspace} paths live there, so a rebuilt\n"
    "program carries on where the last one stopped. It takes no other argument.\n"
    "\n"
    "The DuckDB program is --duckdb, else SORBEL_DUCKDB_BIN, else the designer's\n"
    "($XDG_DATA_HOME/io.sorbel.designer/engines/duckdb/duckdb), else the one beside this runner.\n"
    "Warnings go to standard error; the last line is \"sorbel-runner build: wrote FILE\".\n"
    "Exit codes: 0 built, 2 the build failed (nothing is written at FILE).\n";

}  // namespace

int run_build_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kBuildUsage);
  std::span<const std::string> rest(args);
  // Drops the program and subcommand names; the cap keeps the offset within the span when fewer
  // than two arguments exist.
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  auto options = parse_build_args(rest);
  if (!options) {
    std::fprintf(stderr, "sorbel-runner: %s\n", options.error().c_str());
    return 2;
  }
  BuildHost host = build_host_from_environment();
  // Must be set before build_artifact is called, as the host is handed over there. Inside the
  // lambda the name means the free function from the secrets header, not this member, so the call
  // does not recurse.
  host.is_sealed = [](std::string_view text) { return is_sealed(text); };
  // Each line the build reports is printed through this callback with a newline added, so the text
  // passed in should not end in one.
  auto built = build_artifact(*options, host, [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  if (!built) {
    std::fprintf(stderr, "sorbel-runner: %s\n", built.error().c_str());
    return 2;
  }
  // Printed only after the build has succeeded, so a script may take this line as the sign that
  // the path in it was written.
  std::fprintf(stderr, "sorbel-runner build: wrote %s\n", built->string().c_str());
  return 0;
}

}  // namespace sorbel
