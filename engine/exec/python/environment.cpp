/*
 * Builds the record of a workspace's Python from files alone, without starting an interpreter.
 * python_env_fingerprint gathers the packages from .venv, the version from pyvenv.cfg and the pins
 * from uv.lock; what cannot be read stays empty or unset. Package names from both sides pass
 * through normalize_package_name, so the two lists can be compared by plain string equality.
 */
#include "engine/exec/python/environment.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <toml++/toml.h>

#include "engine/base/files/file_text.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// std::unique drops only neighbours that are equal, hence the sort first. Whole pairs are
// compared, so two versions of one name both stay.
void py_sort_unique(std::vector<PythonPackagePair>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool py_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<fs::path> site_packages_folders(const fs::path& venv) {
  std::vector<fs::path> out;
  // The Windows layout has no python3.x level between Lib and site-packages; the loop below
  // handles lib/python3.x/site-packages.
  if (py_is_dir(venv / "Lib" / "site-packages")) out.push_back(venv / "Lib" / "site-packages");
  for (const char* lib : {"lib", "lib64"}) {
    std::error_code ec;
    // A missing folder sets ec and ends the loop at once. Where lib64 is a link to lib, the same
    // packages are found twice, and installed_pairs removes the repeats.
    for (fs::directory_iterator it(venv / lib, ec), end; !ec && it != end; it.increment(ec))
      if (py_is_dir(it->path() / "site-packages")) out.push_back(it->path() / "site-packages");
  }
  return out;
}

std::vector<PythonPackagePair> installed_pairs(const fs::path& venv) {
  std::vector<PythonPackagePair> out;
  constexpr std::string_view kSuffix = ".dist-info";
  for (const auto& dir : site_packages_folders(venv)) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.ends_with(kSuffix)) continue;
      std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
      // The last dash splits name from version: "typing_extensions-4.12.2" gives
      // "typing-extensions" and "4.12.2". A folder without a dash is skipped.
      auto dash = stem.rfind('-');
      if (dash == std::string_view::npos) continue;
      out.emplace_back(normalize_package_name(stem.substr(0, dash)), std::string(stem.substr(dash + 1)));
    }
  }
  py_sort_unique(out);
  return out;
}

std::optional<std::string> py_venv_version(const fs::path& venv) {
  auto cfg = read_file_bytes(venv / "pyvenv.cfg");
  if (!cfg) return std::nullopt;
  std::istringstream lines(*cfg);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = trim_view(std::string_view(line).substr(0, eq));
    // The first of the two keys in file order wins.
    if (key == "version" || key == "version_info")
      return std::string(trim_view(std::string_view(line).substr(eq + 1)));
  }
  return std::nullopt;
}

// The top-level package array of a uv.lock; a text that is not TOML gives nothing.
std::vector<PythonPackagePair> locked_pairs(const std::string& bytes) {
  std::vector<PythonPackagePair> out;
  try {
    toml::table doc = toml::parse(std::string_view(bytes));
    const toml::array* packages = doc["package"].as_array();
    if (!packages) return out;
    for (const toml::node& element : *packages) {
      const toml::table* t = element.as_table();
      if (!t) continue;
      auto name = (*t)["name"].value<std::string>();
      auto version = (*t)["version"].value<std::string>();
      // An entry lacking either string is left out, since there would be no version to compare.
      if (!name || !version) continue;
      out.emplace_back(normalize_package_name(*name), *version);
    }
  } catch (const toml::parse_error&) {
    return {};
  }
  py_sort_unique(out);
  return out;
}

// The null test comes first because a string view must not be built from a null pointer.
bool py_blank(const char* value) { return value == nullptr || trim_view(value).empty(); }

}  // namespace

std::string normalize_package_name(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      pending_dash = true;
      continue;
    }
    // A dash is written only once a further character follows and something precedes it.
    // "_Foo__Bar.baz-" therefore becomes "foo-bar-baz".
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    // Only ASCII letters change, so the bytes of a multibyte UTF-8 character pass through
    // untouched.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<std::string> venv_python_path(const fs::path& workspace) {
  for (const char* rel : {"Scripts/python.exe", "bin/python3", "bin/python"}) {
    fs::path p = workspace / ".venv" / rel;
    std::error_code ec;
    // Links are followed: bin/python3 linked to an existing interpreter counts, a dangling link
    // does not.
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

std::string resolve_python_bin() {
  const char* named = std::getenv("SORBEL_PYTHON_BIN");
  // A value that is not valid UTF-8 is passed over like a blank one.
  if (!py_blank(named) && is_valid_utf8(named)) return named;
  const char* workspace = std::getenv("SORBEL_WORKSPACE");
  if (!py_blank(workspace))
    if (auto venv = venv_python_path(workspace)) return *venv;
  return "python3";
}

std::string_view python_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

PythonEnvironment python_env_fingerprint(const fs::path& workspace) {
  PythonEnvironment env;
  const fs::path venv = workspace / ".venv";
  const fs::path lock = workspace / "uv.lock";
  env.installed = installed_pairs(venv);
  env.pythonVersion = py_venv_version(venv);
  if (!env.installed.empty()) {
    std::string text = env.pythonVersion.value_or("unknown") + "\n";
    // The hashed text is the version line followed by one line per package, such as
    // "3.12.1\nnumpy==2.0.1\n". The list is sorted, so the order in which the folder is read
    // cannot change the hash.
    for (const auto& [name, version] : env.installed) text += name + "==" + version + "\n";
    env.environmentHash = sha256_hex(text);
  }
  env.interpreter = venv_python_path(workspace);
  if (auto bytes = read_file_bytes(lock)) {
    // A lock that is not UTF-8 gets no hash, which inspect_python_env treats as having no lock.
    if (is_valid_utf8(*bytes)) env.lockSha256 = sha256_hex(*bytes);
    env.locked = locked_pairs(*bytes);
  }
  env.platform = std::string(python_platform());
  return env;
}

}  // namespace sorbel
