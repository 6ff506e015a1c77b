#pragma once
// The DuckDB program a build packs: where it is found, what it reports about itself (version
// and platform, which name the folder of its extensions) and the shared library it needs beside
// it when it is a front over libduckdb, as our own `duckdb` program is.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// The folder the designer application keeps its data in, under the per-user data folder
// ($XDG_DATA_HOME, else ~/.local/share); its DuckDB is <that>/<this>/engines/duckdb/duckdb.
inline constexpr std::string_view kDesignerDataFolderName = "io.sorbel.designer";

// Where a build may find a DuckDB program, as read from the environment once.
struct DuckdbSearch {
  std::optional<std::filesystem::path> explicit_path;  // --duckdb
  std::optional<std::string> env_bin;                  // SORBEL_DUCKDB_BIN
  std::optional<std::filesystem::path> data_home;      // $XDG_DATA_HOME, else ~/.local/share
  std::optional<std::filesystem::path> runner_dir;     // the folder of the running runner
};

// The first that applies: --duckdb (when it does not exist, nothing, with no further search);
// SORBEL_DUCKDB_BIN naming an existing file; the designer's DuckDB; `duckdb` beside the runner,
// which is the program the runner itself would run. Nothing when none exists.
std::optional<std::filesystem::path> find_build_duckdb(const DuckdbSearch& search);

// The version word of `duckdb -no-init --version`: the first white-space separated word that
// starts with "v" and an ASCII digit ("v1.5.6"). Invalid UTF-8 is read with replacements.
std::optional<std::string> duckdb_version_word(std::string_view output);
// The first line of the output that is not blank, trimmed (the platform, "linux_amd64").
std::optional<std::string> first_nonblank_line(std::string_view output);

// Starts the program twice (each with a time limit and an output cap) to learn its version and
// platform; a program that cannot be started, or answers nothing usable, leaves a value absent.
struct DuckdbIdentity {
  std::optional<std::string> version;
  std::optional<std::string> platform;
};
DuckdbIdentity probe_duckdb_identity(const std::filesystem::path& program);

// When `program_bytes` is an ELF program that needs "libduckdb.so", the file the dynamic loader
// would take for it: beside `program` first, then in each folder of its RUNPATH (or RPATH),
// with $ORIGIN standing for the program's folder. Nothing for a program that does not need it
// (DuckDB's own program links it in) or when none exists.
std::optional<std::filesystem::path> duckdb_shared_library(const std::filesystem::path& program,
                                                           std::string_view program_bytes);

}  // namespace sorbel
