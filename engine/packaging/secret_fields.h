#pragma once
// Which values of a pipeline's node properties are secrets, as the build sees them, and the
// guard that stops a build when a secret would still be written in clear. Pure functions over
// values in memory: no files, no state, any thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// One secret value found in node properties: the value as found, the environment-variable
// name proposed for it (or "SECRET") and where it was found (the build passes the node id).
struct SecretFinding {
  std::string value;
  std::string name;
  std::string source;
  bool operator==(const SecretFinding&) const = default;
};

// One named secret of a build.
struct SecretPair {
  std::string name;
  std::string value;
  bool operator==(const SecretPair&) const = default;
};

// The build's test of a secret property: the system's one rule (is_secret_property_name).
bool is_build_secret_name(std::string_view key);

// Whether `word` occurs in `text` (bytewise, case-sensitive) with neither an ASCII letter nor
// an ASCII digit right before or right after it. Unlike the lineage's contains_whole_word, "_"
// separates words here: "sas_url" holds the word "sas".
bool contains_alnum_whole_word(std::string_view text, std::string_view word);

// The upper-case environment-variable form of a property name: letters and digits upper-cased,
// "_" before an upper-case letter that follows a lower-case letter or a digit, each run of other
// characters one "_", trailing "_" removed (apiKey -> API_KEY, x-api-key -> X_API_KEY, -a -> _A).
// May be empty.
std::string env_var_name(std::string_view key);

// Walks `value` and appends what it finds to `findings`, in walk order: each object member
// whose key passes is_build_secret_name and whose value is a non-empty string (named after the
// key); the password of the user information of each URL inside a string ("amqp://u:secret@h",
// named after the enclosing key with "_PASSWORD", or "URL_PASSWORD"); and each string longer
// than 3 bytes that equals one of `known_values` (named after the enclosing key, or "SECRET").
// `enclosing_key` is null at the top. Never fails.
void collect_secret_findings(const Json& value, const std::string* enclosing_key,
                             std::string_view source, const std::vector<std::string>& known_values,
                             std::vector<SecretFinding>& findings);

// Succeeds unless `text` holds (as exact bytes) a non-empty pair value or known value. The
// error names the payload entry `label` only, never the value or its name:
// "leak guard: a secret value appears in plaintext in {label} (build aborted)".
std::expected<void, std::string> leak_guard(std::string_view text, std::string_view label,
                                            const std::vector<SecretPair>& pairs,
                                            const std::vector<std::string>& known_values);

}  // namespace sorbel
