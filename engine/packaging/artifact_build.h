#pragma once
// Building a single-file artifact: one workspace pipeline with its contexts, the DuckDB program
// with the extensions the pipeline needs, the runner's helper modules, Python lock files, its
// secrets (as names to provide, or encrypted under a passphrase) and a manifest, zipped behind
// a clean runner program with the artifact trailer. One call per build, on the caller's thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorbel {

enum class BuildSecretsMode { Env, Passphrase };
enum class BuildTargetOs { Windows, Linux, Macos };

std::string_view build_secrets_mode_name(BuildSecretsMode mode);  // "env", "passphrase"
std::string_view build_target_os_name(BuildTargetOs os);          // "windows", "linux", "macos"

// The operating system this build of the runner runs on: a build for any other is cross-OS.
inline constexpr BuildTargetOs kBuildHostOs = BuildTargetOs::Linux;

struct BuildOptions {
  std::filesystem::path workspace;
  std::string pipeline_id;
  std::filesystem::path out;
  std::optional<std::string> context;
  BuildSecretsMode secrets = BuildSecretsMode::Env;
  std::optional<std::filesystem::path> stub;
  std::optional<std::filesystem::path> duckdb;
  BuildTargetOs target_os = kBuildHostOs;
  std::string target_arch = "x86_64";
};

// The arguments after "build": each flag takes the next argument as its value whatever it looks
// like, and a repeated flag keeps its last value. Errors: "{flag} needs a value",
// "--secrets must be env|passphrase, got {}", "--target-os must be windows|linux|macos, got {}",
// "unknown build argument: {}", then "build: --workspace is required",
// "build: --pipeline-id is required", "build: --out is required".
std::expected<BuildOptions, std::string> parse_build_args(std::span<const std::string> args);

// What a build takes from its process, read once by build_host_from_environment.
struct BuildHost {
  std::optional<std::string> duckdb_env;             // SORBEL_DUCKDB_BIN
  std::optional<std::filesystem::path> data_home;    // $XDG_DATA_HOME, else $HOME/.local/share
  std::optional<std::filesystem::path> home;         // HOME (valid UTF-8, not empty)
  std::optional<std::filesystem::path> user_profile; // USERPROFILE, the home of a Windows target
  std::optional<std::string> passphrase;             // SORBEL_BUNDLE_PASSPHRASE (valid UTF-8, not empty)
  std::filesystem::path temp_dir;                    // where the staging folder is made
  std::optional<std::filesystem::path> runner_exe;   // the running program (the default stub)
  std::filesystem::path helper_dir;                  // the runner's lib/sorbel (bridge_folder())
  // Whether a text is a value sealed with the workspace key: such a value cannot be opened where
  // the artifact runs. Absent: no value is taken for sealed.
  std::function<bool(std::string_view)> is_sealed;
};
BuildHost build_host_from_environment();

// Warnings go to `warn` as whole lines without the line break, each beginning with the words of
// the command ("sorbel-runner build: ...") or, for the Python notice, "sorbel: ..."; they never
// fail the build and never carry a secret value.
using BuildWarn = std::function<void(const std::string&)>;

// Builds the artifact at options.out and returns its path. The staging folder (private, made by
// mkdtemp in host.temp_dir) is removed however the build ends; the artifact is written to a
// hidden file created beside options.out and renamed onto it with mode 0755, so that a failed
// build leaves whatever was at options.out untouched. Errors are whole texts naming the file,
// entry or setting at fault (the leak guard's names the payload entry, never the value).
std::expected<std::filesystem::path, std::string> build_artifact(const BuildOptions& options,
                                                                 const BuildHost& host,
                                                                 const BuildWarn& warn);

}  // namespace sorbel
