/*
 * Checks, at the moment of the call, whether this machine has the outside program or driver that a
 * component id depends on. component_program_need maps the id to one of the checks, which fills a
 * ComponentProgramNeed and sets `missing` only when its search fails. Programs are looked for as
 * files and on PATH, Oracle's library through dlopen, ODBC drivers in odbcinst.ini, and the Python
 * module through a short child process. Nothing is cached here, so a later call sees a changed
 * environment.
 */
#include "engine/readers/component_programs.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/base/text.h"
#include "engine/context/process_env.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so the value_or defaults below also replace a variable that
// is set to nothing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A program name without "/" found as exec finds it, on PATH; a path as it stands.
bool program_found(const std::string& program) {
  // With an error_code passed in, a path that cannot be examined reads as not found instead of
  // throwing.
  std::error_code ec;
  if (program.find('/') != std::string::npos) return fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0;
  const std::string path = env_text("PATH").value_or("");
  // `end` is the next colon or the end of the text. For "/a::/b" the loop tries /a, passes over
  // the empty entry and tries /b; then end + 1 lies past path.size() and the loop stops, as it
  // does after one round for an empty PATH.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    if (end > start) {
      const fs::path candidate = fs::path(path.substr(start, end - start)) / program;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

// Whether the dynamic loader finds the library by its name, or it lies at `fallback`.
bool library_found(const char* name, const std::optional<fs::path>& fallback) {
  for (const std::string& candidate : {std::string(name), fallback ? fallback->string() : std::string()}) {
    if (candidate.empty()) continue;
    // Loading proves more than finding a file, since dlopen also fails when a library this one
    // depends on is missing. Only the answer is wanted, so the handle is closed at once.
    if (void* lib = ::dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      ::dlclose(lib);
      return true;
    }
  }
  return false;
}

// The driver sections of the odbcinst.ini files unixODBC reads: $ODBCSYSINI/odbcinst.ini
// (/etc/odbcinst.ini without it), $ODBCINSTINI, ~/.odbcinst.ini.
bool odbc_driver_listed(std::string_view driver) {
  std::vector<fs::path> files;
  files.push_back(fs::path(env_text("ODBCSYSINI").value_or("/etc")) / "odbcinst.ini");
  if (auto named = env_text("ODBCINSTINI")) files.emplace_back(*named);
  if (auto home = env_text("HOME")) files.push_back(fs::path(*home) / ".odbcinst.ini");
  for (const fs::path& file : files) {
    // A file that cannot be opened gives no lines, so a missing odbcinst.ini counts as listing
    // nothing.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const std::string_view text = trim_view(line);
      // The size test comes first because front() and back() need a non-empty view.
      if (text.size() >= 2 && text.front() == '[' && text.back() == ']' &&
          iequals_ascii(trim_view(text.substr(1, text.size() - 2)), driver))
        return true;
    }
  }
  return false;
}

// Whether `python` imports `module`: asked with a two-second limit, nothing imported.
bool python_has_module(const std::string& python, std::string_view module) {
  ChildSpec spec;
  spec.program = python;
  // `module` is pasted into Python source between single quotes, so it must be a plain module
  // name. A dotted name would also make find_spec import the parent package.
  spec.args = {"-c", fmt::format("import importlib.util, sys; sys.exit(0 if importlib.util.find_spec('{}') else 3)",
                                 module)};
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto ran = run_child(spec, watch);
  return ran && ran->succeeded();
}

ComponentProgramNeed lance_need() {
  const std::string program = resolve_lance_bin();
  ComponentProgramNeed need{"the Lance helper program sorbel-lance (SORBEL_LANCE_BIN, beside the runner, or on PATH)",
                            std::nullopt};
  if (!program_found(program)) need.missing = fmt::format("{} is not found", program);
  return need;
}

// The helper built here reads and writes LanceDB tables only: Vortex has no library here. A
// helper of the user's own, named by SORBEL_LANCE_BIN, may have one.
ComponentProgramNeed vortex_need() {
  ComponentProgramNeed need{"a Lance helper program with a Vortex library (SORBEL_LANCE_BIN; the sorbel-lance built "
                            "here reads and writes LanceDB tables only)",
                            std::nullopt};
  std::error_code ec;
  const auto named = env_text("SORBEL_LANCE_BIN");
  // Only a file named by the variable clears this need; a helper beside the runner or on PATH does
  // not.
  if (!named || named->empty() || !fs::is_regular_file(*named, ec)) need.missing = "Vortex has no library here";
  return need;
}

ComponentProgramNeed odbc_need(std::string_view driver, std::string_view maker) {
  ComponentProgramNeed need{fmt::format("{} ODBC driver \"{}\" (unixODBC)", maker, driver), std::nullopt};
  if (!odbc_driver_listed(driver)) need.missing = "no odbcinst.ini lists it";
  return need;
}

}  // namespace

std::string resolve_lance_bin_from(const std::optional<std::string>& env_value, const std::optional<fs::path>& exe_dir) {
  std::error_code ec;
  // A value that names no regular file is passed over without an error. It is tested as a path, so
  // a bare name is taken relative to the working directory, not to PATH.
  if (env_value && !env_value->empty() && fs::is_regular_file(*env_value, ec)) return *env_value;
  if (exe_dir) {
    for (const char* name : {"sorbel-lance", "sorbel-lance.exe"}) {
      fs::path beside = *exe_dir / name;
      if (fs::exists(beside, ec)) return beside.string();
    }
  }
  return "sorbel-lance";
}

std::string resolve_lance_bin() {
  std::optional<fs::path> exe_dir;
  if (auto exe = current_exe_path()) exe_dir = exe->parent_path();
  return resolve_lance_bin_from(env_text("SORBEL_LANCE_BIN"), exe_dir);
}

std::string pixeltable_python() { return env_text("SORBEL_PIXELTABLE_PYTHON").value_or("python3"); }

std::optional<ComponentProgramNeed> component_program_need(std::string_view id) {
  if (id == "src.lancedb" || id == "snk.lancedb") return lance_need();
  if (id == "src.vortex" || id == "snk.vortex") return vortex_need();
  if (id == "src.pixeltable" || id == "snk.pixeltable") {
    const std::string python = pixeltable_python();
    ComponentProgramNeed need{fmt::format("Python with the pixeltable module ({}; SORBEL_PIXELTABLE_PYTHON names another)", python),
                              std::nullopt};
    // Looking for the program first avoids starting a child that cannot run, and keeps the two
    // reasons apart.
    if (!program_found(python)) need.missing = fmt::format("{} is not found", python);
    else if (!python_has_module(python, "pixeltable")) need.missing = fmt::format("{} has no pixeltable module", python);
    return need;
  }
  if (id == "src.oracle" || id == "snk.oracle") {
    ComponentProgramNeed need{"Oracle Instant Client (libclntsh.so on the library path or in $ORACLE_HOME/lib)", std::nullopt};
    std::optional<fs::path> home;
    if (auto h = env_text("ORACLE_HOME")) home = fs::path(*h) / "lib" / "libclntsh.so";
    if (!library_found("libclntsh.so", home)) need.missing = "libclntsh.so is not found";
    return need;
  }
  if (id == "src.db2" || id == "snk.db2") return odbc_need(kDb2DriverName, "IBM DB2");
  if (id == "src.teradata" || id == "snk.teradata") return odbc_need(kTeradataDriverName, "Teradata");
  if (id == "src.access" || id == "snk.access") return odbc_need(kAccessDriverName, "a writable Microsoft Access");
  return std::nullopt;
}

}  // namespace sorbel
