#pragma once
// The SORBEL_* settings the engine reads, parsed from the environment in one place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorbel {

// One field per SORBEL_* variable the engine reads. Each field's comment states how its
// variable is read; those rules are the documented behaviour and differ on purpose (a switch
// that is "anything but 0" next to one that is exactly "1").
struct EngineSettings {
  // SORBEL_WORKSPACE exactly as set, absent when unset. Kept raw because its readers differ
  // on a blank or non-UTF-8 value; use workspace_path() or workspace_text() for the two
  // common readings.
  std::optional<std::string> workspace;
  // SORBEL_LOG_DIR; absent when unset or empty.
  std::optional<std::string> log_dir;
  // SORBEL_TEMP_DIR trimmed; absent when unset or blank.
  std::optional<std::string> temp_dir;
  // SORBEL_MEMORY_LIMIT trimmed; absent when unset or blank.
  std::optional<std::string> memory_limit;
  // SORBEL_THREADS: a decimal of at least 1 (optional leading "+"), trimmed; absent when unset,
  // blank or anything else.
  std::optional<std::uint32_t> threads;
  // SORBEL_MAX_TEMP_DIR_SIZE trimmed; absent when unset or blank.
  std::optional<std::string> max_temp_dir_size;
  // SORBEL_STRICT_PROPERTIES is exactly "1" (no trimming).
  bool strict_properties = false;
  // SORBEL_NO_CACHE is set and, trimmed, anything but "0".
  bool no_cache = false;
  // SORBEL_ALLOW_UNSIGNED_EXTENSIONS is valid UTF-8 and, trimmed, 1/true/yes/on in any case.
  // The policy still has the last word (see allow_unsigned_extensions).
  bool allow_unsigned_extensions = false;
  // SORBEL_EXTENSION_DOWNLOADS, trimmed, is 1/true/yes/on in any case (extension_downloads_word): runs may
  // download a DuckDB extension that is not installed (the policy still has the last word, see
  // duckdb_extension_downloads_allowed). Off by default.
  bool extension_downloads = false;
  // SORBEL_FORCE_VIEWS, trimmed, is "1" or "true" in any case.
  bool force_views = false;
  // SORBEL_PYTHON_BIN trimmed; absent when unset or blank.
  std::optional<std::string> python_bin;
  // SORBEL_PYTHON_ALLOW_DRIFT is set and anything but "0" (no trimming).
  bool python_allow_drift = false;
  // SORBEL_ENVIRONMENT exactly as set, absent when unset; checked where it is used, since a bad
  // name is an error for some readers and only a missing release for others.
  std::optional<std::string> environment;
  // SORBEL_POLICY_FILE exactly as set, absent when unset; the policy loader trims it and treats
  // a blank value as unset.
  std::optional<std::string> policy_file;
  // SORBEL_VAULT_COMMAND split at Unicode white space; empty when unset, blank or not UTF-8.
  std::vector<std::string> vault_command;
  // SORBEL_EXPORT_INCLUDE_SECRETS is valid UTF-8 and, trimmed of Unicode white space,
  // 1/true/yes/on in any case.
  bool export_include_secrets = false;
  // SORBEL_DUCKDB_BIN exactly as set, absent when unset; the DuckDB program lookup checks it.
  std::optional<std::string> duckdb_bin;
  // SORBEL_HTTP_READ_TIMEOUT and SORBEL_HTTP_CONNECT_TIMEOUT in seconds: valid UTF-8, trimmed,
  // all digits and above 0; absent otherwise (the HTTP client's default applies).
  std::optional<std::uint64_t> http_read_timeout_secs;
  std::optional<std::uint64_t> http_connect_timeout_secs;
  // SORBEL_TEST_CASE_TIMEOUT in seconds, read as the HTTP timeouts are: the longest one
  // pipeline test case may run; absent: the test command's default.
  std::optional<std::uint64_t> test_case_timeout_secs;
  // SORBEL_CA_CERT as written: a file of extra trusted roots; absent when unset, empty or not
  // UTF-8.
  std::optional<std::string> ca_cert;
  // SORBEL_PUBSUB_ENDPOINT trimmed: the Pub/Sub REST base URL instead of
  // https://pubsub.googleapis.com; absent when unset or blank.
  std::optional<std::string> pubsub_endpoint;
  // SORBEL_KINESIS_ENDPOINT trimmed: the Kinesis API URL instead of
  // https://kinesis.{region}.amazonaws.com ("{region}" in it stands for the stage's region);
  // absent when unset or blank.
  std::optional<std::string> kinesis_endpoint;
  // SORBEL_DYNAMODB_ENDPOINT trimmed: the DynamoDB API URL instead of
  // https://dynamodb.{region}.amazonaws.com (scheme, host and port; "{region}" in it stands for
  // the stage's region); absent when unset or blank.
  std::optional<std::string> dynamodb_endpoint;

  // The workspace as most readers take it: set and not empty, used as written.
  std::optional<std::filesystem::path> workspace_path() const;
  // The workspace as the run's helpers take it: valid UTF-8, trimmed, not blank.
  std::optional<std::string> workspace_text() const;
};

// Parses every setting from the process environment as it is now. Never fails: a value that
// does not parse reads as its setting's default.
EngineSettings read_engine_settings();

// The settings for code that has no run context (the planner, readers, policy, vault and
// environment lookups, state paths, SQL export). A fresh read of the environment at each call,
// not a copy taken at start-up: the runner publishes SORBEL_WORKSPACE and SORBEL_LOG_DIR into
// the environment (child jobs inherit them from there) after the process has started, and
// these functions are called from dozens of places that have no context to carry a copy.
// Code that has an EngineContext reads ctx.settings instead. Thread-safe as long as nothing
// changes the environment concurrently.
EngineSettings current_engine_settings();

}  // namespace sorbel
