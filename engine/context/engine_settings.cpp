#include "engine/context/engine_settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "engine/base/extension_downloads.h"
#include "engine/base/sql/text.h"
#include "engine/context/placeholders/context_vars.h"

namespace sorbel {

namespace {

const char* raw_setting(const char* name) { return std::getenv(name); }

std::optional<std::string> exact_setting(const char* name) {
  const char* raw = raw_setting(name);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

// Trimmed of ASCII white space; unset or blank counts as absent.
std::optional<std::string> trimmed_setting(const char* name) {
  const char* raw = raw_setting(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = trim_view(raw);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string lower_ascii_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_yes_word(std::string_view lowered) {
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

// Seconds: valid UTF-8, trimmed, digits only, above 0.
std::optional<std::uint64_t> timeout_setting(const char* name) {
  const char* raw = raw_setting(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  std::string_view t = trim_view(raw);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || n == 0) return std::nullopt;
  return n;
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

std::optional<std::filesystem::path> EngineSettings::workspace_path() const {
  if (!workspace || workspace->empty()) return std::nullopt;
  return std::filesystem::path(*workspace);
}

std::optional<std::string> EngineSettings::workspace_text() const {
  if (!workspace || !is_valid_utf8(*workspace)) return std::nullopt;
  std::string_view t = trim_view(*workspace);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

EngineSettings read_engine_settings() {
  EngineSettings s;
  s.workspace = exact_setting("SORBEL_WORKSPACE");
  if (auto dir = exact_setting("SORBEL_LOG_DIR"); dir && !dir->empty()) s.log_dir = std::move(dir);
  s.temp_dir = trimmed_setting("SORBEL_TEMP_DIR");
  s.memory_limit = trimmed_setting("SORBEL_MEMORY_LIMIT");
  if (auto threads = trimmed_setting("SORBEL_THREADS")) {
    if (auto n = parse_u32(*threads); n && *n >= 1) s.threads = *n;
  }
  s.max_temp_dir_size = trimmed_setting("SORBEL_MAX_TEMP_DIR_SIZE");

  if (const char* v = raw_setting("SORBEL_STRICT_PROPERTIES"))
    s.strict_properties = std::string_view(v) == "1";
  if (const char* v = raw_setting("SORBEL_NO_CACHE")) s.no_cache = trim_view(v) != "0";
  if (const char* v = raw_setting("SORBEL_ALLOW_UNSIGNED_EXTENSIONS"); v && is_valid_utf8(v))
    s.allow_unsigned_extensions = is_yes_word(lower_ascii_copy(trim_view(v)));
  // The same word our DuckDB program reads for itself (extension_downloads.h).
  if (const char* v = raw_setting(kExtensionDownloadsVariable)) s.extension_downloads = extension_downloads_word(v);
  if (const char* v = raw_setting("SORBEL_FORCE_VIEWS")) {
    std::string t = lower_ascii_copy(trim_view(v));
    s.force_views = t == "1" || t == "true";
  }

  s.python_bin = trimmed_setting("SORBEL_PYTHON_BIN");
  if (const char* v = raw_setting("SORBEL_PYTHON_ALLOW_DRIFT"))
    s.python_allow_drift = std::string_view(v) != "0";

  s.environment = exact_setting("SORBEL_ENVIRONMENT");
  s.policy_file = exact_setting("SORBEL_POLICY_FILE");
  if (const char* v = raw_setting("SORBEL_VAULT_COMMAND"); v && is_valid_utf8(v))
    s.vault_command = split_unicode_space(v);
  if (const char* v = raw_setting("SORBEL_EXPORT_INCLUDE_SECRETS"); v && is_valid_utf8(v))
    s.export_include_secrets = is_yes_word(lower_ascii_copy(trim_unicode_space(v)));
  s.duckdb_bin = exact_setting("SORBEL_DUCKDB_BIN");
  s.http_read_timeout_secs = timeout_setting("SORBEL_HTTP_READ_TIMEOUT");
  s.http_connect_timeout_secs = timeout_setting("SORBEL_HTTP_CONNECT_TIMEOUT");
  s.test_case_timeout_secs = timeout_setting("SORBEL_TEST_CASE_TIMEOUT");
  if (const char* v = raw_setting("SORBEL_CA_CERT"); v && *v != '\0' && is_valid_utf8(v))
    s.ca_cert = std::string(v);
  s.pubsub_endpoint = trimmed_setting("SORBEL_PUBSUB_ENDPOINT");
  s.kinesis_endpoint = trimmed_setting("SORBEL_KINESIS_ENDPOINT");
  s.dynamodb_endpoint = trimmed_setting("SORBEL_DYNAMODB_ENDPOINT");
  return s;
}

EngineSettings current_engine_settings() { return read_engine_settings(); }

}  // namespace sorbel
