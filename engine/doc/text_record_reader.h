#pragma once
// Strict reading of records straight from JSON text, shared by every reader built on
// JsonTextReader (pipeline documents, component manifests, workspace repository files).
//
// A record is a JSON object keyed by field name (unknown keys skipped, a field given twice
// refused with "duplicate field `x`", a missing required field refused with "missing field
// `x`" at the closing brace) or a JSON array of its field values in declaration order. The
// record's rules are a type with `kName` (the name in "struct Name") and `kFields` (a
// std::array of FieldDef in declaration order).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/json/stream.h"

namespace sorbel::json_internal {

inline constexpr const char* kEofValue = "EOF while parsing a value";

struct FieldDef {
  std::string_view key;
  bool required;
};

// What the "invalid length" error of a short array counts. Manifests count the values that
// were there; the other records name the position of the first missing required field.
enum class ShortArrayCount { FieldIndex, ValuesPresent };

// The keys a record of these rules reads, in declaration order.
template <class Rules>
std::vector<std::string_view> record_keys() {
  std::vector<std::string_view> keys;
  for (const FieldDef& f : Rules::kFields) keys.push_back(f.key);
  return keys;
}

template <class Rules>
std::string array_expectation() {
  return fmt::format("struct {} with {} elements", Rules::kName, Rules::kFields.size());
}

template <class Rules>
std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < Rules::kFields.size(); ++i) {
    if (Rules::kFields[i].key == key) return i;
  }
  return std::nullopt;
}

// A JSON array at the cursor; `element` reads each element with the cursor on it.
template <class F>
void read_seq(JsonTextReader& r, F&& element) {
  int c = r.parse_whitespace();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c != '[') r.throw_invalid_type("a sequence");
  r.nested(
      [&] {
        bool first = true;
        while (r.next_element(first)) element();
      },
      [&] { r.end_seq(); });
}

// A JSON object at the cursor; `member(key)` reads each member's value with the cursor on it.
template <class F>
void read_map(JsonTextReader& r, F&& member) {
  int c = r.parse_whitespace();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c != '{') r.throw_invalid_type("a map");
  r.nested(
      [&] {
        bool first = true;
        std::string key;
        while (r.next_key(first, key)) {
          r.parse_object_colon();
          member(key);
        }
      },
      [&] { r.end_map(); });
}

std::vector<std::string> read_strings(JsonTextReader& r);
// A JSON object of texts; a key given twice keeps its later value.
std::map<std::string, std::string> read_string_map(JsonTextReader& r);
// A text or null.
std::optional<std::string> read_opt_str(JsonTextReader& r);
// A non-negative integer up to `max`; `expected` names the type ("u32", "u64") in errors.
std::uint64_t read_unsigned(JsonTextReader& r, std::uint64_t max, std::string_view expected);

// Reads the record at the cursor: `field(i)` reads the value of field i (cursor on it),
// `unknown(key)` the value of a key no field names (cursor after the colon).
template <class Rules, class Field, class Unknown>
void read_record(JsonTextReader& r, Field&& field, Unknown&& unknown,
                 ShortArrayCount count = ShortArrayCount::FieldIndex) {
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Rules::kFields)>>;
  int c = r.parse_whitespace();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c == '[') {
    r.nested(
        [&] {
          bool first = true;
          std::size_t found = 0;
          for (std::size_t i = 0; i < kCount; ++i) {
            // Once the array has ended, the fields left take their defaults.
            if (found < i || !r.next_element(first)) {
              if (Rules::kFields[i].required) {
                throw invalid_length(count == ShortArrayCount::ValuesPresent ? found : i,
                                     array_expectation<Rules>());
              }
              continue;
            }
            field(i);
            ++found;
          }
        },
        [&] { r.end_seq(); });
  } else if (c == '{') {
    r.nested(
        [&] {
          bool first = true;
          std::string key;
          std::array<bool, kCount> seen{};
          while (r.next_key(first, key)) {
            auto index = field_index<Rules>(key);
            if (!index) {
              r.parse_object_colon();
              unknown(key);
              continue;
            }
            if (seen[*index]) throw JsonReadError{fmt::format("duplicate field `{}`", key)};
            r.parse_object_colon();
            field(*index);
            seen[*index] = true;
          }
          for (std::size_t i = 0; i < kCount; ++i) {
            if (Rules::kFields[i].required && !seen[i]) {
              throw JsonReadError{fmt::format("missing field `{}`", Rules::kFields[i].key)};
            }
          }
        },
        [&] { r.end_map(); });
  } else {
    r.throw_invalid_type(fmt::format("struct {}", Rules::kName));
  }
}

// The same, skipping the values of unknown keys.
template <class Rules, class Field>
void read_record(JsonTextReader& r, Field&& field,
                 ShortArrayCount count = ShortArrayCount::FieldIndex) {
  read_record<Rules>(
      r, std::forward<Field>(field), [&](const std::string&) { r.ignore_value(); }, count);
}

// Reads a whole text as one value (only white space may follow it); a refusal comes back as
// its text with the line and column where reading stopped.
template <class T, class Read>
std::expected<T, std::string> read_whole_text(std::string_view text, Read&& read) {
  JsonTextReader reader(text);
  try {
    T value = read(reader);
    reader.end();
    return value;
  } catch (const JsonReadError& e) {
    JsonReadError positioned = e;
    reader.fix_position(positioned);
    return std::unexpected(positioned.display());
  }
}

}  // namespace sorbel::json_internal
