#pragma once
// The workspace's Python: which interpreter a code.python step starts, and the record of the
// environment that the output cache, the drift check, the provenance manifest and the python
// command share. Every call reads the files again; nothing here fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

using PythonPackagePair = std::pair<std::string, std::string>;  // normalized name, version

struct PythonEnvironment {
  std::string platform;                     // "linux-x86_64"
  std::vector<PythonPackagePair> installed; // .venv site-packages *.dist-info, sorted, unique
  std::vector<PythonPackagePair> locked;    // uv.lock [[package]] tables, sorted, unique
  std::optional<std::string> interpreter;   // venv_python_path
  std::optional<std::string> pythonVersion; // pyvenv.cfg version (or version_info)
  std::optional<std::string> lockSha256;    // of uv.lock's text
  std::optional<std::string> environmentHash;  // present exactly when installed is not empty
};

// Lowercased; every run of '-', '_' and '.' becomes one '-'; no leading or trailing '-'.
std::string normalize_package_name(std::string_view name);

// The first of .venv/Scripts/python.exe, .venv/bin/python3, .venv/bin/python that is a
// regular file.
std::optional<std::string> venv_python_path(const std::filesystem::path& workspace);

// SORBEL_PYTHON_BIN when set and not blank (as given), else the interpreter of the .venv of
// SORBEL_WORKSPACE, else "python3" (found on the search path).
std::string resolve_python_bin();

// The build's operating system and processor, joined by "-".
std::string_view python_platform();

PythonEnvironment python_env_fingerprint(const std::filesystem::path& workspace);

}  // namespace sorbel
