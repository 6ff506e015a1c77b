#include "engine/context/process_env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "engine/context/engine_settings.h"

namespace sorbel {

namespace {

// "Exists" means anything on disk, a folder included: whether it can be started is found out
// only when the driver starts it, which reports a missing engine in its own words.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_duckdb_bin_from(
    const std::optional<std::filesystem::path>& explicit_path,
    const std::optional<std::string>& env_value,
    const std::optional<std::filesystem::path>& exe_dir) {
  if (explicit_path) {
    if (path_exists(*explicit_path)) return *explicit_path;
    return std::unexpected("--duckdb path does not exist: " + explicit_path->string());
  }
  if (env_value && !env_value->empty()) {
    std::filesystem::path p(*env_value);
    if (path_exists(p)) return p;
  }
  if (exe_dir && !exe_dir->empty()) {
    auto beside = *exe_dir / "duckdb";
    if (path_exists(beside)) return beside;
  }
  return std::filesystem::path("duckdb");
}

std::expected<std::filesystem::path, std::string> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::expected<std::filesystem::path, std::string> resolve_duckdb_bin(
    const std::optional<std::filesystem::path>& explicit_path) {
  std::optional<std::filesystem::path> exe_dir;
  if (auto exe = current_exe_path(); exe && exe->has_parent_path()) exe_dir = exe->parent_path();
  return resolve_duckdb_bin_from(explicit_path, current_engine_settings().duckdb_bin, exe_dir);
}

std::expected<void, std::string> try_set_env_var(std::string_view name, std::string_view value) {
  std::string n(name), v(value);
  // Servers prepare many runs at once on threads of their own, each setting the same values;
  // setenv while another thread reads the environment is a data race, so a value that is
  // already in place is left alone.
  if (const char* now = std::getenv(n.c_str()); now && v == now) return {};
  if (::setenv(n.c_str(), v.c_str(), 1) != 0) {
    int err = errno;
    // The value is never shown: it may be a secret.
    return std::unexpected("cannot set " + n + ": " + std::strerror(err));
  }
  return {};
}

void set_env_var(std::string_view name, std::string_view value) {
  if (auto set = try_set_env_var(name, value); !set) {
    std::fprintf(stderr, "sorbel-runner: %s\n", set.error().c_str());
    std::exit(2);
  }
}

std::expected<void, std::string> try_set_run_folders_env(std::string_view workspace,
                                                         std::string_view log_dir) {
  if (auto set = try_set_env_var("SORBEL_WORKSPACE", workspace); !set) return set;
  return try_set_env_var("SORBEL_LOG_DIR", log_dir);
}

void set_workspace_env(std::string_view workspace) { set_env_var("SORBEL_WORKSPACE", workspace); }

void set_log_dir_env(std::string_view log_dir) { set_env_var("SORBEL_LOG_DIR", log_dir); }

void unset_env_var(std::string_view name) {
  std::string n(name);
  if (std::getenv(n.c_str())) ::unsetenv(n.c_str());
}

std::optional<std::string> get_env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace sorbel
