#pragma once
// Whether DuckDB may fetch extensions by itself, and the options that keep it from doing so.
//
// An extension is native code fetched from the network, and DuckDB installs a known one the
// moment a statement needs it (a LOAD, an ATTACH 'ducklake:...', a read of 's3://...') unless
// told not to. Fetching one is the user's decision: SORBEL_EXTENSION_DOWNLOADS says yes. Every
// DuckDB database of ours (our duckdb program, the Arrow writer helper's) is opened with these
// options unless it does, so that no session depends on the SQL it runs to keep it off the
// network. An extension already in DuckDB's extension folder still loads, automatically too:
// that needs no network. Header-only, so that helper programs that link nothing of the engine
// use the same rule.

#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/base/text.h"

namespace sorbel {

inline constexpr const char* kExtensionDownloadsVariable = "SORBEL_EXTENSION_DOWNLOADS";

// The variable's value says yes: 1, true, yes or on, ASCII blanks around it ignored, in any case.
inline bool extension_downloads_word(std::string_view value) {
  const std::string_view word = trim_view(value);
  return word == "1" || iequals_ascii(word, "true") || iequals_ascii(word, "yes") || iequals_ascii(word, "on");
}

// The environment of this process says yes.
inline bool extension_downloads_opted_in() {
  const char* value = std::getenv(kExtensionDownloadsVariable);
  return value != nullptr && extension_downloads_word(value);
}

struct DuckdbOption {
  const char* name;
  const char* value;
};

// The options a DuckDB database is opened with (duckdb_set_config, or an ADBC database option)
// so that it downloads no extension by itself: none when this process's environment opted in.
inline std::span<const DuckdbOption> duckdb_no_download_options() {
  static constexpr DuckdbOption kOptions[] = {{"autoinstall_known_extensions", "false"}};
  if (extension_downloads_opted_in()) return {};
  return kOptions;
}

}  // namespace sorbel
