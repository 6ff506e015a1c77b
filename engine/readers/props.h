#pragma once
// Lenient readers of node properties, port relations and a few small SQL helpers that every
// builder shares. A property of an unexpected JSON type counts as absent: readers never fail.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The trimmed text of a JSON string property that is not blank; none otherwise.
std::optional<std::string> prop_trimmed_text(const Json& props, std::string_view key);
// The text as written when the property is a non-blank JSON string; otherwise the error text
// "{word}: {key} required".
std::expected<std::string, std::string> require_text_prop(const Json& props, std::string_view word,
                                                          std::string_view key);

// A non-negative integer JSON number; none for anything else (strings included). `value` may
// be null.
std::optional<std::uint64_t> value_as_u64(const Json* value);
// As value_as_u64 of the property, or a string that trims to a decimal unsigned number.
std::optional<std::uint64_t> prop_u64_lenient(const Json& props, std::string_view key);
// prop_u64_lenient, 0 when absent or unreadable.
std::uint64_t prop_u64_or_zero(const Json& props, std::string_view key);
// Same name used by the SELECT builders for prop_u64_or_zero.
std::uint64_t prop_u64(const Json& props, std::string_view key);
// A TCP port: an integer JSON number below 65536, or a string that trims to 0..65535.
std::optional<std::uint16_t> prop_port(const Json& props, std::string_view key);
// Any JSON number, or a string that trims to a decimal number.
std::optional<double> prop_f64_lenient(const Json& props, std::string_view key);

// The string elements of a JSON array property, as written; none when it is not an array.
std::optional<std::vector<std::string>> prop_string_array(const Json& props, std::string_view key);
// Array: string elements trimmed, blank ones dropped. String: split at commas, pieces
// trimmed, blank ones dropped. Anything else: empty.
std::vector<std::string> prop_text_list(const Json& props, std::string_view key);
// Name/value pairs from an object ({"k": v}) or an array of {"key": k, "value": v}; a
// non-string value is rendered as compact JSON. Nothing is trimmed.
std::vector<std::pair<std::string, std::string>> prop_key_value_pairs(const Json& props,
                                                                      std::string_view key);
// The string elements of contracts.<key>, as written; empty otherwise. `props` may be null.
std::vector<std::string> contracts_list(const Json* props, std::string_view key);

// Replaces the whole word sorbel_src (not followed by a letter, digit or '_') by `replacement`.
std::string rewrite_source_alias(std::string_view sql, std::string_view replacement);
// False when the lower-cased name contains password, secret, apikey or token.
bool name_lacks_secret_word(std::string_view name);
// 1 to 63 characters, each a lower-case ASCII letter, digit or '_'.
bool is_slot_name(std::string_view text);

}  // namespace sorbel
