#include "engine/exec/session_preamble.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/sql_text.h"
#include "engine/exec/duckdb_driver.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

namespace {

// An environment value trimmed of white space; unset or blank counts as absent.
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = trim_view(raw);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// An unsigned 32-bit decimal with an optional leading "+", digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string duckdb_session_preamble(const std::filesystem::path& database,
                                    std::optional<std::uint32_t> memory_limit_mb) {
  std::string out =
      "PRAGMA preserve_insertion_order=false;\nPRAGMA enable_object_cache=true;\n"
      "PRAGMA enable_progress_bar=false;\n";
  if (restricted_network_mode_hook()) {
    out +=
        "SET disabled_filesystems='HTTPFileSystem,S3FileSystem,AzureBlobStorageFileSystem,"
        "GCSFileSystem';\nSET allow_community_extensions=false;\n"
        "SET autoinstall_known_extensions=false;\n";
  }

  std::optional<std::string> memory =
      memory_limit_mb ? std::optional(fmt::format("{}MB", *memory_limit_mb)) : env_value("SORBEL_MEMORY_LIMIT");
  if (memory) out += fmt::format("PRAGMA memory_limit='{}';\n", escape_sql_literal(*memory));

  if (auto threads = env_value("SORBEL_THREADS")) {
    if (auto n = parse_u32(*threads); n && *n >= 1) out += fmt::format("PRAGMA threads={};\n", *n);
  }

  if (auto temp_size = env_value("SORBEL_MAX_TEMP_DIR_SIZE"))
    out += fmt::format("PRAGMA max_temp_directory_size='{}';\n", escape_sql_literal(*temp_size));

  if (auto temp_dir = env_value("SORBEL_TEMP_DIR")) {
    // One spill folder per database file, so that concurrent runs never share temporary files.
    std::string folder = *temp_dir;
    if (database.has_filename()) {
      std::filesystem::path own = std::filesystem::path(*temp_dir) / database.filename();
      std::error_code ec;
      std::filesystem::create_directories(own, ec);
      if (!ec) folder = own.string();
    }
    out += fmt::format("PRAGMA temp_directory='{}';\n",
                       replaced_all(escape_sql_literal(folder), "\\", "/"));
  }
  return out;
}

bool arrow_extension_available(const EngineContext& ctx) {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [&] {
    std::string_view sql = restricted_network_mode_hook()
                               ? "LOAD arrow; SELECT 1;"
                               : "INSTALL arrow FROM community; LOAD arrow; SELECT 1;";
    available = run_duckdb_cli(ctx, std::nullopt, sql, false).has_value();
  });
  return available;
}

bool is_not_zero(std::optional<std::string_view> value) { return !value || *value != "0"; }

unsigned __int128 unix_time_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return 0;
  return static_cast<unsigned __int128>(nanos);
}

const std::regex& row_placeholder_pattern() {
  static const std::regex pattern(R"(\$\{([^}]+)\})");
  return pattern;
}

}  // namespace sorbel
